// What one user's migration did, folder by folder: the counters the
// transfer feeds as it settles each item, the items it could not copy with
// their reasons, and the outcome. At the end of the run the report becomes
// <workingdir>/reports/<user>.json and one summary line of the INFO log.
//
// A report belongs to the one thread that runs the user's migration.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kvr::report {

using Clock = std::chrono::system_clock;

struct ItemProblem {
  std::uint32_t uid = 0;  // the item's UID in the source folder
  std::string reason;
  friend bool operator==(const ItemProblem&, const ItemProblem&) = default;
};

// What the re-reading of a target folder after its transfer found for the
// source items the transfer saw (items refused for their content aside).
struct CheckFigures {
  bool done = false;               // the folder was re-read
  std::uint32_t current = 0;       // exactly one copy, with the current hash
  std::uint32_t missing = 0;       // no copy, or only an outdated one
  std::uint32_t surplus = 0;       // further copies found, removed by the check
  std::uint32_t surplus_left = 0;  // further copies the check could not remove
};

struct FolderReport {
  std::string path;
  std::string type;         // NOTES, CONTACTS, EVENTS or TASKS
  std::uint32_t items = 0;  // EXISTS when the source folder was selected
  std::uint32_t appended = 0;
  std::uint32_t unchanged = 0;
  std::uint32_t replaced = 0;  // a new version appended, the outdated copy flagged
  std::uint32_t surplus = 0;   // surplus copies of one source item flagged
  // Copies whose source item no longer exists in the source folder, and
  // how many of them were removed ([Migrate] remove_deleted).
  std::uint32_t orphans = 0;
  std::uint32_t orphans_removed = 0;
  // The folder was known unchanged since the last complete transfer: only
  // the items without a copy were read.
  bool delta = false;
  std::vector<ItemProblem> conversion_failures;
  std::vector<ItemProblem> failed_appends;
  // Why the folder was not migrated (its items count as not migrated);
  // empty when it was.
  std::string error;
  CheckFigures check;

  // Items the folder did not bring onto the target: all of them when the
  // folder failed, else the refused appends or, when more, what the check
  // found missing.
  std::uint32_t NotMigrated() const;

  // Items settled so far, one way or another.
  std::uint32_t Done() const {
    return appended + unchanged + replaced +
           static_cast<std::uint32_t>(conversion_failures.size() + failed_appends.size());
  }
};

class UserReport {
 public:
  explicit UserReport(std::string user, Clock::time_point start = Clock::now())
      : user_(std::move(user)), start_(start) {}

  // The transfer's hooks, in the order it meets a folder's items.
  void BeginFolder(std::string_view path, std::string_view type, std::uint32_t items);
  void Appended();
  void Unchanged(std::uint32_t count = 1);
  // The current folder is read as a delta pass.
  void DeltaPass();
  // `found` copies of items deleted at the source, `removed` of them gone.
  void Orphans(std::uint32_t found, std::uint32_t removed);
  void Replaced();
  void SurplusFlagged(std::uint32_t count = 1);
  void ConversionFailed(std::uint32_t uid, std::string_view reason);
  void AppendFailed(std::uint32_t uid, std::string_view reason);
  void EndFolder();
  // A folder that was not migrated, with the items its source holds (0 when
  // unknown) and the reason. Marks the current folder when it has this path,
  // else adds one.
  void FolderFailed(std::string_view path, std::string_view type, std::uint32_t items,
                    std::string_view reason);
  // The check's figures for folder `path`.
  void Checked(std::string_view path, const CheckFigures& figures);
  // A source folder that [Migrate] include/exclude left out.
  void FolderExcluded(std::string_view path, std::string_view type);

  // Called after each settled item and at the end of each folder, with the
  // folder's counters; for a live progress display.
  std::function<void(const FolderReport&)> on_item;
  std::function<void(const FolderReport&)> on_folder_end;

  // The run's outcome: "migrated", or "failed" with the failure text.
  void Finish(Clock::time_point end, std::string failure = {});
  void SetSource(std::string kind, std::string version);

  const std::string& user() const { return user_; }
  const std::vector<FolderReport>& folders() const { return folders_; }
  // {path, type} of the folders left out by the filters.
  const std::vector<std::pair<std::string, std::string>>& excluded() const { return excluded_; }
  bool failed() const { return failed_; }
  const std::string& failure() const { return failure_; }
  Clock::time_point start() const { return start_; }
  Clock::time_point end() const { return end_; }
  const std::string& source_kind() const { return source_kind_; }
  const std::string& source_version() const { return source_version_; }

 private:
  FolderReport& Current();
  void Tick();

  std::string user_;
  Clock::time_point start_;
  Clock::time_point end_{};
  bool failed_ = false;
  std::string failure_;
  std::string source_kind_;
  std::string source_version_;
  std::vector<FolderReport> folders_;
  std::vector<std::pair<std::string, std::string>> excluded_;
};

// Items the run did not bring over: refused conversions and what each
// folder's NotMigrated() counts.
std::uint64_t FailedItems(const UserReport& report);

// The user was migrated, no item of it failed and no folder.
bool Complete(const UserReport& report);

// A file name for `user` that is safe in any directory: letters, digits and
// "@._+-" stay, every other byte (and a leading dot) becomes "%XX", so no
// name holds a separator, is "." or "..", or collides with another's.
std::string SafeFileName(std::string_view user);

// 1234567 -> "1,234,567".
std::string Grouped(std::uint64_t n);

// The report as JSON text (pretty-printed, ends with a newline).
std::string ToJson(const UserReport& report);

// "Summary: 1,204 items in 9 folders: 37 appended, 1,160 unchanged, 5
// replaced, 2 failed (see reports/u.json), 41.2 s", without the user prefix;
// "failed" counts every item not migrated, folders that were not migrated
// add ", 1 folder not migrated" after it, and copies of items deleted at the
// source ", 3 deleted at the source (kept)" or "(removed)" after that, and
// folders the filters left out ", 2 folders left out by include/exclude".
std::string SummaryText(const UserReport& report);

// Writes `text` to `dir`/`name` with mode 0600: into a temporary file in
// `dir` first, renamed over the final name once complete, so a reader sees
// either the old or the new report. Creates `dir` (0700) when absent.
Result<void> WritePrivateFile(const std::string& dir, const std::string& name, std::string_view text);

// `working_dir`/reports
std::string ReportsDir(const std::string& working_dir);

// Ends the report (outcome, end time), writes <user>.json into the reports
// directory of `working_dir` and logs the summary line at INFO level; a
// report that cannot be written is logged at error level.
void Conclude(UserReport& report, const std::string& working_dir, std::string failure = {});

}  // namespace kvr::report
