#include "dumper/load.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "dumper/halt.h"
#include "imap/client.h"
#include "importer/logout_guard.h"
#include "logger/logger.h"
#include "platform/directories.h"
#include "platform/local_time.h"
#include "report/report.h"

namespace kvr::dumper {
namespace {

const RE2& ItemFileRegex() {
  // File names are bytes, not text: Latin-1 lets "." match any byte but a
  // line feed, whatever the encoding of the name.
  static const RE2 regex = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return RE2(std::string(kItemFilePattern), options);
  }();
  return regex;
}

// The current local time with its offset from UTC, for APPEND.
imap::InternalDate Now() {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const platform::LocalTime t = platform::ToLocalTime(now);
  const sys_days day{year{t.year} / t.month / t.day};
  const auto local = day + hours{t.hour} + minutes{t.minute} + seconds{t.second};
  imap::InternalDate d;
  d.year = t.year;
  d.month = t.month;
  d.day = t.day;
  d.hour = t.hour;
  d.minute = t.minute;
  d.second = t.second;
  d.zone_minutes = static_cast<int>(duration_cast<minutes>(local - now).count());
  return d;
}

void Line(std::ostream& out, std::string_view text) { out << text << "\n" << std::flush; }

// Why the file at `path` is not loaded, if it is not: only a regular file
// (or a link to one) of at most `max_size` bytes (0: any size) is. A FIFO
// would block the read, a device could deliver bytes without end.
std::optional<std::string> Unloadable(const std::string& path, std::uint64_t max_size) {
  const Result<platform::PathInfo> info = platform::StatPath(path);
  if (!info || info->kind != platform::PathInfo::Kind::kRegular) return "not a regular file";
  if (max_size > 0 && info->size > max_size) {
    return "larger than max_item_size (" + std::to_string(max_size >> 20) + " MiB)";
  }
  return std::nullopt;
}

}  // namespace

bool IsItemFileName(std::string_view name) {
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), ItemFileRegex());
}

Result<void> LoadFiles(importer::Session& p, const std::string& username, const std::string& password,
                       const std::string& source_directory, const std::string& target_folder,
                       std::ostream& out, LoadTally& tally) {
  const Result<platform::PathInfo> directory = platform::StatPath(source_directory);
  if (!directory || directory->kind == platform::PathInfo::Kind::kMissing) {
    return Fail("The source directory " + source_directory + " is not accessible", kBadDirectory);
  }
  if (directory->kind != platform::PathInfo::Kind::kDirectory) {
    return Fail("The source directory " + source_directory + " is not a directory", kBadDirectory);
  }

  if (auto connected = p.target().Connect(p.settings().idle_timeout); !connected) {
    return Fail("Could not connect to the target server: " + connected.error().message, kFatal);
  }
  importer::LogoutGuard logout({&p.target()});
  try {
    p.SetAccount(username, password);
    p.LogIn(p.target());
  } catch (const logger::Failure& failure) {
    return Fail(failure.what(), kInternal);
  }

  // A listing that fails counts as an empty directory.
  std::vector<std::string> names =
      platform::ListDirectory(source_directory).value_or(std::vector<std::string>{});
  std::sort(names.begin(), names.end());
  tally.items = static_cast<std::uint64_t>(std::count_if(names.begin(), names.end(), IsItemFileName));

  imap::Client& target = p.target().client->client();
  for (const std::string& name : names) {
    if (!IsItemFileName(name)) {
      Line(out, "Skipping: " + name + " - not a PIM item (CONTACTS, EVENTS, NOTES, TASKS)");
      continue;
    }
    const std::string path = source_directory + "/" + name;
    if (auto unfit = Unloadable(path, p.settings().max_item_bytes)) {
      Line(out, "Skipping: " + name + " - " + *unfit);
      continue;
    }
    Line(out, "Importing: " + name);
    auto bytes = platform::ReadWholeFile(path);
    if (!bytes) return Fail(bytes.error().message, kStop);
    if (auto appended = target.Append(target_folder, {}, Now(), *bytes); !appended) {
      // Refused by the command table: nothing went out.
      if (appended.error().kind == ErrorKind::kRefused) return Fail(appended.error().message, kStop);
      return Fail(
          "Unable to write to the target IMAP folder " + target_folder + ": " + appended.error().message,
          kStop);
    }
    ++tally.loaded;
  }
  (void)target.Logout();
  return {};
}

std::string LoadSummaryText(const LoadTally& tally, std::string_view target_folder, double seconds) {
  return fmt::format("Load summary: {} item files: {} loaded, {} not loaded (into {}), {:.1f} s",
                     report::Grouped(tally.items), report::Grouped(tally.loaded),
                     report::Grouped(tally.items - tally.loaded), target_folder, seconds);
}

}  // namespace kvr::dumper
