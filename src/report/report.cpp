/*
 * Collects what happened to each folder of one user's run and turns it into a JSON report and a
 * one-line summary. BeginFolder appends an entry, and the counting calls that follow add to the
 * last entry through Current. Conclude ends the run: Finish sets the end time and outcome, then
 * ToJson's text is written to a private file and SummaryText is logged. SummaryText and Complete
 * both take their failure count from FailedItems, so they agree on it.
 */
#include "report/report.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "logger/logger.h"
#include "platform/directories.h"
#include "platform/private_file.h"

namespace kvr::report {
namespace {

std::string IsoTime(Clock::time_point t) {
  // Whole seconds keep a fraction out of the %S field: 12:00:05.9 is written as 12:00:05Z.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", seconds);
}

nlohmann::json Problems(const std::vector<ItemProblem>& problems) {
  nlohmann::json out = nlohmann::json::array();
  for (const ItemProblem& p : problems) out.push_back({{"uid", p.uid}, {"reason", p.reason}});
  return out;
}

// Strings from the servers are bytes; JSON text must be UTF-8, so invalid
// sequences are replaced rather than refused.
constexpr auto kUtf8 = nlohmann::json::error_handler_t::replace;

}  // namespace

// Adds a new entry even when the path was seen before; later counts go to this one.
void UserReport::BeginFolder(std::string_view path, std::string_view type, std::uint32_t items) {
  FolderReport f;
  f.path = path;
  f.type = type;
  f.items = items;
  folders_.push_back(std::move(f));
}

FolderReport& UserReport::Current() {
  // An item settled outside any folder (a caller that skipped BeginFolder)
  // still counts.
  if (folders_.empty()) folders_.emplace_back();
  return folders_.back();
}

// Callers change their count first, so the callback sees the folder with the new item included.
// DeltaPass, Orphans and SurplusFlagged do not report progress.
void UserReport::Tick() {
  if (on_item) on_item(Current());
}

void UserReport::Appended() {
  ++Current().appended;
  Tick();
}
void UserReport::Unchanged(std::uint32_t count) {
  // Returning before Current keeps a zero count from creating a folder entry or calling back.
  if (count == 0) return;
  Current().unchanged += count;
  Tick();
}
void UserReport::DeltaPass() { Current().delta = true; }
void UserReport::Orphans(std::uint32_t found, std::uint32_t removed) {
  Current().orphans += found;
  Current().orphans_removed += removed;
}
void UserReport::Replaced() {
  ++Current().replaced;
  Tick();
}
void UserReport::SurplusFlagged(std::uint32_t count) { Current().surplus += count; }
void UserReport::ConversionFailed(std::uint32_t uid, std::string_view reason) {
  Current().conversion_failures.push_back({uid, std::string(reason)});
  Tick();
}
void UserReport::AppendFailed(std::uint32_t uid, std::string_view reason) {
  Current().failed_appends.push_back({uid, std::string(reason)});
  Tick();
}
// Only notifies: the folder stays the current one, and counts arriving before the next BeginFolder
// still go to it.
void UserReport::EndFolder() {
  if (on_folder_end && !folders_.empty()) on_folder_end(folders_.back());
}

void UserReport::FolderFailed(std::string_view path, std::string_view type, std::uint32_t items,
                              std::string_view reason) {
  // A folder that had already begun keeps its entry and counts; one that failed before BeginFolder
  // gets an entry here, so the error is not attached to the previous folder.
  if (folders_.empty() || folders_.back().path != path) BeginFolder(path, type, items);
  FolderReport& f = folders_.back();
  // Fills in a size that was not known when the folder began, without replacing one that was.
  if (f.items == 0) f.items = items;
  f.error = reason;
}

void UserReport::FolderExcluded(std::string_view path, std::string_view type) {
  excluded_.emplace_back(std::string(path), std::string(type));
}

void UserReport::Checked(std::string_view path, const CheckFigures& figures) {
  // Searches from the newest entry, so a path listed twice gets the figures on its latest one. A
  // path without an entry is ignored.
  for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
    if (it->path == path) {
      it->check = figures;
      return;
    }
  }
}

// With an error, the whole folder counts as not migrated. Otherwise the larger figure is used,
// because an item whose append failed can also be missing in the check: 3 failed appends and 5
// missing give 5, not 8.
std::uint32_t FolderReport::NotMigrated() const {
  if (!error.empty()) return items;
  return std::max(static_cast<std::uint32_t>(failed_appends.size()), check.missing);
}

void UserReport::Finish(Clock::time_point end, std::string failure) {
  end_ = end;
  // An empty failure text means success; this has to be read before the string is moved away.
  failed_ = !failure.empty();
  failure_ = std::move(failure);
}

void UserReport::SetSource(std::string kind, std::string version) {
  source_kind_ = std::move(kind);
  source_version_ = std::move(version);
}

// Makes a user name usable as a single file name. Other bytes, '%' included, become %XX, so two
// different names never share a file. A leading dot is escaped as well, which rules out hidden
// files and "..": "../x" becomes "%2E.%2Fx".
std::string SafeFileName(std::string_view user) {
  std::string out;
  for (std::size_t i = 0; i < user.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(user[i]);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '@' || c == '_' || c == '+' || c == '-' || (c == '.' && i > 0);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  // No other name can give a lone "%", since an escape always has two digits after it.
  return out.empty() ? "%" : out;
}

std::string Grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits left are a multiple of three: 1234567 has 6 left at index 1
    // and 3 left at index 4, giving 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Needs Finish to have run, as it writes the end time and the outcome. Keys such as "delta",
// "error", "check" and "failure" appear only when they apply, so readers must accept their
// absence.
std::string ToJson(const UserReport& r) {
  nlohmann::json folders = nlohmann::json::array();
  for (const FolderReport& f : r.folders()) {
    folders.push_back({{"path", f.path},
                       {"type", f.type},
                       {"items", f.items},
                       {"appended", f.appended},
                       {"unchanged", f.unchanged},
                       {"replaced", f.replaced},
                       {"surplus_flagged", f.surplus},
                       {"conversion_failures", Problems(f.conversion_failures)},
                       {"failed_appends", Problems(f.failed_appends)}});
    if (f.delta) folders.back()["delta"] = true;
    if (f.orphans > 0) {
      folders.back()["deleted_at_source"] = {{"found", f.orphans}, {"removed", f.orphans_removed}};
    }
    if (!f.error.empty()) folders.back()["error"] = f.error;
    if (f.check.done) {
      folders.back()["check"] = {{"current", f.check.current},
                                 {"missing", f.check.missing},
                                 {"surplus_removed", f.check.surplus},
                                 {"surplus_left", f.check.surplus_left}};
    }
  }
  nlohmann::json j = {{"user", r.user()},
                      {"start", IsoTime(r.start())},
                      {"end", IsoTime(r.end())},
                      {"outcome", r.failed() ? "failed" : "migrated"},
                      {"source", {{"kind", r.source_kind()}, {"version", r.source_version()}}},
                      {"folders", folders}};
  if (r.failed()) j["failure"] = r.failure();
  if (!r.excluded().empty()) {
    nlohmann::json excluded = nlohmann::json::array();
    for (const auto& [path, type] : r.excluded()) excluded.push_back({{"path", path}, {"type", type}});
    j["excluded_folders"] = excluded;
  }
  j["summary"] = SummaryText(r);
  // Indents by two spaces and leaves non-ASCII characters unescaped; without the replace handler,
  // dump would throw on invalid UTF-8.
  return j.dump(2, ' ', false, kUtf8) + "\n";
}

std::uint64_t FailedItems(const UserReport& r) {
  std::uint64_t failed = 0;
  for (const FolderReport& f : r.folders()) failed += f.conversion_failures.size() + f.NotMigrated();
  return failed;
}

// Excluded folders do not make a run incomplete.
bool Complete(const UserReport& r) {
  if (r.failed() || FailedItems(r) != 0) return false;
  // A folder that failed before its size was known counts no items.
  return std::none_of(r.folders().begin(), r.folders().end(),
                      [](const FolderReport& f) { return !f.error.empty(); });
}

std::string SummaryText(const UserReport& r) {
  std::uint64_t items = 0, appended = 0, unchanged = 0, replaced = 0, failed_folders = 0;
  std::uint64_t orphans = 0, orphans_removed = 0;
  for (const FolderReport& f : r.folders()) {
    items += f.items;
    orphans += f.orphans;
    orphans_removed += f.orphans_removed;
    appended += f.appended;
    unchanged += f.unchanged;
    replaced += f.replaced;
    if (!f.error.empty()) ++failed_folders;
  }
  const std::uint64_t failed = FailedItems(r);
  const std::string folders_not_migrated =
      failed_folders == 0 ? std::string()
                          : fmt::format(", {} folder{} not migrated", Grouped(failed_folders),
                                        failed_folders == 1 ? "" : "s");
  std::string deleted_at_source;
  if (orphans > 0) {
    // With 5 orphans, removing all 5 gives "(removed)", none "(kept)", and 2 "(2 removed)".
    deleted_at_source =
        orphans_removed == orphans ? fmt::format(", {} deleted at the source (removed)", Grouped(orphans))
        : orphans_removed == 0     ? fmt::format(", {} deleted at the source (kept)", Grouped(orphans))
                                   : fmt::format(", {} deleted at the source ({} removed)", Grouped(orphans),
                                                 Grouped(orphans_removed));
  }
  const std::string left_out =
      r.excluded().empty() ? std::string()
                           : fmt::format(", {} folder{} left out by include/exclude",
                                         Grouped(r.excluded().size()), r.excluded().size() == 1 ? "" : "s");
  const double seconds = std::chrono::duration<double>(r.end() - r.start()).count();
  return fmt::format(
      "Summary: {} items in {} folders: {} appended, {} unchanged, {} replaced, {} failed{}{}{} "
      "(see reports/{}.json), {:.1f} s",
      Grouped(items), Grouped(r.folders().size()), Grouped(appended), Grouped(unchanged), Grouped(replaced),
      Grouped(failed), folders_not_migrated, deleted_at_source, left_out, SafeFileName(r.user()), seconds);
}

std::string ReportsDir(const std::string& working_dir) {
  return (std::filesystem::path(working_dir) / "reports").string();
}

Result<void> WritePrivateFile(const std::string& dir, const std::string& name, std::string_view text) {
  // Only a directory created here gets mode 0700; an existing one keeps its own mode.
  if (!platform::PathExists(dir)) {
    if (auto made = platform::MakeDirectories(dir, 0700); !made) {
      return Fail("Cannot create the directory " + dir + ": " + made.error().message);
    }
  }
  return platform::WritePrivateFile((std::filesystem::path(dir) / name).string(), text);
}

void Conclude(UserReport& report, const std::string& working_dir, std::string failure) {
  // Comes first because both the JSON and the summary read the end time and the outcome.
  report.Finish(Clock::now(), std::move(failure));
  // Has to match the name SummaryText builds, which points the user to this file.
  const std::string name = SafeFileName(report.user()) + ".json";
  // A report that cannot be written is logged and does not change the outcome; the summary below
  // is logged either way.
  if (auto written = WritePrivateFile(ReportsDir(working_dir), name, ToJson(report)); !written) {
    logger::Error("[%s] Cannot write the report: %s", common::Printable(report.user()),
                  written.error().message);
  }
  logger::Info("[%s] %s", common::Printable(report.user()), SummaryText(report));
}

}  // namespace kvr::report
