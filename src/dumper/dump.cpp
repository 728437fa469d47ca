#include "dumper/dump.h"

#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "dumper/halt.h"
#include "imap/client.h"
#include "imap/response.h"
#include "importer/logout_guard.h"
#include "logger/logger.h"
#include "mime/decode.h"
#include "platform/directories.h"
#include "platform/private_file.h"

namespace kvr::dumper {
namespace {

// The groups in the order they are dumped; OTHERS is never dumped.
constexpr std::string_view kDumpOrder[] = {"NOTES", "CONTACTS", "TASKS", "EVENTS"};

// Raises the failure of a lost source connection (found broken after a
// failed command in `folder`).
void RaiseIfLost(const imap::Client& source, const std::string& folder) {
  if (!source.Broken()) return;
  logger::Panic("Lost the connection to the source server in folder %s: %s", folder, source.BreakCause());
}

}  // namespace

std::string DumpDirName(const platform::LocalTime& t) {
  return fmt::format("dump_{:04d}{:02d}{:02d}{:02d}{:02d}{:02d}", t.year, t.month, t.day, t.hour, t.minute,
                     t.second);
}

std::string DumpFileName(std::string_view dirname, std::string_view username, std::string_view folder_type,
                         std::uint64_t n) {
  return fmt::format("{}/{}-{}{}.eml", dirname, username, folder_type, n);
}

Result<void> CheckUsername(std::string_view username) {
  // The name is the first part of every file name of the dump: a separator
  // or ".." would place files outside the dump directory, and a NUL byte
  // would cut the file name short so that every item overwrote one file.
  if (username.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos || username == "..") {
    return Fail(
        fmt::format("Cannot dump user {}: a user name that holds a path separator ('/' or '\\'), a NUL byte, "
                    "or is \"..\" cannot be used in the dump file names",
                    username));
  }
  return {};
}

void DumpFolder(DumpState& state, importer::Session& p, report::UserReport* report,
                const parsers::Folder& folder_info, std::string_view folder_type,
                const std::string& username) {
  if (folder_info.skip_import) {
    logger::Info("Skip import folder %s", folder_info.name);
    return;
  }
  imap::Client& source = p.source().client->client();
  auto selected = source.Examine(folder_info.name);
  if (!selected) {
    RaiseIfLost(source, folder_info.name);
    logger::Info("Cannot select folder %s from source server", folder_info.name);
    if (report)
      report->FolderFailed(folder_info.name, folder_type, 0,
                           "cannot be selected: " + selected.error().message);
    return;
  }
  logger::Info("Start importing folder %s (%d) messages) ...", folder_info.name, selected->exists);
  if (selected->exists == 0) return;
  if (report) report->BeginFolder(folder_info.name, folder_type, selected->exists);

  // Set when a file cannot be created: the rest of the FETCH is read and
  // dropped, then the failure is raised with the connection in order.
  std::optional<std::string> not_created;
  // Each response is handled as it arrives and released when the handler
  // returns, so memory does not grow with the folder.
  auto handle = [&](imap::Response& response) {
    if (not_created) return;
    auto fetch = imap::ParseFetch(response);
    if (!fetch) return;
    if (fetch->body == nullptr) {
      logger::Trace("Ignoring response not containing BODY for UID: %d - it's probably a Flag update",
                    fetch->uid.value_or(0));
      return;
    }
    mime::Decoded decoded =
        mime::DecodeResponse(imap::FetchBody(response).value_or(std::string_view()), fetch->uid.value_or(0));
    if (decoded.error) {
      logger::Error("Failed to decode message in folder %s, rsp is: %s", folder_info.name,
                    response.ToString(SIZE_MAX));
      ++state.item_count;
      if (report) report->ConversionFailed(fetch->uid.value_or(0), decoded.error->message);
      return;
    }
    const std::string name = DumpFileName(state.dirname, username, folder_type, state.item_count);
    // Written whole or not at all, so no partial or empty item file is left
    // to be loaded later; private, as the items are the user's.
    auto written = platform::WritePrivateFile(name, decoded.message.GetMessage());
    if (!written && written.error().kind == ErrorKind::kUnavailable) {
      not_created = name;
      return;
    }
    ++state.item_count;
    if (!written) {
      logger::Error("Cannot write the dump file %s: %s", name, written.error().message);
      if (report)
        report->AppendFailed(fetch->uid.value_or(0), "cannot write " + name + ": " + written.error().message);
      return;
    }
    if (report) report->Appended();
  };
  // A connection lost in the middle ends the dump, after the items that
  // arrived before the break were written. A NO or BAD completion leaves the
  // files of what arrived and fails the folder: what did not arrive is not
  // known.
  auto fetched = source.Fetch("1:*", "UID BODY[]", handle);
  if (!fetched) RaiseIfLost(source, folder_info.name);
  if (report) {
    if (!fetched) {
      report->FolderFailed(folder_info.name, folder_type, selected->exists,
                           "the FETCH of its items failed: " + fetched.error().message);
    }
    report->EndFolder();
  }
  if (not_created) logger::Panic("Cannot create the dump file: %s", *not_created);
}

Result<void> DumpUser(importer::Session& p, report::UserReport* report, const std::string& username,
                      const std::string& password, DumpState& state, std::ostream& console) {
  if (auto ok = CheckUsername(username); !ok) {
    logger::Error("%s", ok.error().message);
    return Fail(ok.error().message, kRefused);
  }
  if (auto connected = p.source().Connect(p.settings().idle_timeout, p.settings().max_item_bytes);
      !connected) {
    return Fail("Could not connect to source server: " + connected.error().message, kFatal);
  }
  StdLog(console, "Connected successfully to Source server");
  importer::LogoutGuard logout({&p.source()});
  try {
    p.SetAccount(username, password);
    p.DetectSource();
    p.ChooseParsers();
    p.LogIn(p.source());

    auto folders = p.source_parser()->GetFolders(*p.source().client);
    if (!folders) {
      return Fail("Cannot get the source server folders: " + folders.error().message, kFatal);
    }
    p.source_folders() = std::move(*folders);

    state.item_count = 0;
    state.dirname = DumpDirName(platform::LocalNow());
    if (!platform::PathExists(state.dirname)) {
      // Not reported: the first file then cannot be created, which is.
      // Owner-only, as its files are: their names carry the user's name.
      (void)platform::MakeDirectories(state.dirname, 0700);
    }
    StdLog(console, "Output to: " + state.dirname);

    for (std::string_view type : kDumpOrder) {
      for (const auto& [path, folder] : *p.source_folders().Table(type)) {
        DumpFolder(state, p, report, *folder, type, username);
      }
    }
  } catch (const logger::Failure& failure) {
    return Fail(failure.what(), kInternal);
  }
  return {};
}

std::string DumpSummaryText(const report::UserReport& r, std::string_view dirname) {
  std::uint64_t items = 0, written = 0, failed_folders = 0;
  for (const report::FolderReport& f : r.folders()) {
    items += f.items;
    written += f.appended;
    if (!f.error.empty()) ++failed_folders;
  }
  std::string text = fmt::format("Dump summary: {} items in {} folders: {} written, {} failed",
                                 report::Grouped(items), report::Grouped(r.folders().size()),
                                 report::Grouped(written), report::Grouped(report::FailedItems(r)));
  if (failed_folders > 0) {
    text += fmt::format(", {} folder{} not dumped", report::Grouped(failed_folders),
                        failed_folders == 1 ? "" : "s");
  }
  if (!dirname.empty()) text += fmt::format(" (in {})", dirname);
  const double seconds = std::chrono::duration<double>(r.end() - r.start()).count();
  return text + fmt::format(", {:.1f} s", seconds);
}

}  // namespace kvr::dumper
