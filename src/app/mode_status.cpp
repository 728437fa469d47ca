/*
 * Shows the state of a working directory's queue and stops its daemon. Both commands get their
 * data from ReadQueue, which yields a snapshot or explains on the error stream why there is none.
 * PrintStatus joins the snapshot with each user's last report into one JSON array, from which both
 * the table and the JSON output are made. StopDaemon sends the signal and then takes new snapshots
 * until no running daemon is recorded.
 */
#include "app/mode_status.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>

#include "common/text.h"
#include "platform/directories.h"
#include "platform/signals.h"
#include "report/report.h"
#include "runner/queue_state.h"
#include "runner/queue_status.h"

namespace kvr::app {
namespace {

// The last report of `user` in `working_dir` (outcome, end, summary,
// failure), or null.
nlohmann::json LastReport(const std::string& working_dir, const std::string& user) {
  const std::filesystem::path file =
      std::filesystem::path(report::ReportsDir(working_dir)) / (report::SafeFileName(user) + ".json");
  const Result<platform::PathInfo> info = platform::StatPath(file.string());
  // Anything but a regular file counts as no report, which ReportLine shows as a dash.
  if (!info || info->kind != platform::PathInfo::Kind::kRegular) return nullptr;
  auto text = platform::ReadWholeFile(file.string());
  if (!text) return nullptr;
  try {
    nlohmann::json j = nlohmann::json::parse(*text);
    // A missing key becomes an empty string, while a value of another type throws and ends in the
    // handler below, so ReportLine can rely on these three being strings.
    nlohmann::json out = {{"outcome", j.value("outcome", "")},
                          {"end", j.value("end", "")},
                          {"summary", j.value("summary", "")}};
    // Copied only when present, because ReportLine chooses between failure and summary by the
    // presence of this key.
    if (j.contains("failure")) out["failure"] = j.value("failure", "");
    return out;
  } catch (const std::exception&) {
    return nullptr;  // a report being replaced or damaged: shown as none
  }
}

std::string ReportLine(const nlohmann::json& report) {
  if (report.is_null()) return "-";
  std::string line = report["outcome"].get<std::string>() + " at " + report["end"].get<std::string>();
  if (report.contains("failure")) return line + ": " + report["failure"].get<std::string>();
  return line + ": " + report["summary"].get<std::string>();
}

// Invalid UTF-8 in a user name or report is written as the replacement character; with the default
// handler dump would throw and no status would be printed.
constexpr auto kUtf8 = nlohmann::json::error_handler_t::replace;

}  // namespace

namespace {

// The queue of `working_dir` read for --status and --stop, or nullopt after
// saying on `err` why it cannot be (a -w that names no directory, a queue
// file that cannot be read). Says once on `err` when it waits for a writer.
std::optional<runner::QueueSnapshot> ReadQueue(const std::string& working_dir, std::ostream& err) {
  // A mistyped -w names no queue at all: that is not an empty queue.
  if (auto info = platform::StatPath(working_dir);
      !info || info->kind != platform::PathInfo::Kind::kDirectory) {
    err << "The working directory " << working_dir << " is not a directory\n";
    return std::nullopt;
  }
  bool told = false;
  auto snapshot = runner::ReadQueueSnapshot(working_dir, [&] {
    // The callback may be called repeatedly during one wait; exchange returns the old value, so
    // just the first call prints.
    if (std::exchange(told, true)) return;
    err << "Waiting for the lock of the queue file " << runner::QueuePath(working_dir)
        << " (the daemon or a queueing command is writing it) ...\n";
    // Flushed at once, since the message is meant to be seen while the wait lasts.
    err.flush();
  });
  if (!snapshot) {
    err << "Cannot read the queue file " << runner::QueuePath(working_dir) << ": " << snapshot.error().message
        << "\n";
    return std::nullopt;
  }
  return std::move(*snapshot);
}

}  // namespace

int StopDaemon(const Options& options, std::ostream& out, std::ostream& err) {
  const std::string& working_dir = options.workingdir;
  auto snapshot = ReadQueue(working_dir, err);
  if (!snapshot) return 1;
  // A recorded PID is not enough: without a running daemon it is stale, and the number must not be
  // signalled.
  if (!snapshot->pid || !snapshot->daemon_running) {
    out << "No daemon runs for the queue in " << working_dir << "\n";
    return 0;
  }
  const std::uint64_t pid = *snapshot->pid;
  std::size_t running = 0;
  for (const runner::QueuedUser& u : snapshot->users) running += u.status == "inprogress" ? 1 : 0;
  if (auto sent = platform::SendStopSignal(pid); !sent) {
    err << "Cannot signal the daemon (PID " << pid << "): " << sent.error().message << "\n";
    return 1;
  }
  out << "Stopping the daemon (PID " << pid << ") of " << working_dir << ": no further migration starts; the "
      << running << " running finish and record their outcome first\n";
  // The wait below can last as long as the running migrations, so the message is pushed out first.
  out.flush();
  // Looks again every 200 ms without a time limit. If the queue becomes unreadable the command
  // ends with 1, although the signal has already been sent.
  while (true) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    snapshot = ReadQueue(working_dir, err);
    if (!snapshot) return 1;
    if (!snapshot->pid || !snapshot->daemon_running) break;
  }
  out << "The daemon has stopped; the users it did not start stay queued for the next daemon (kvr -q)\n";
  return 0;
}

int PrintStatus(const Options& options, std::ostream& out, std::ostream& err) {
  const std::string& working_dir = options.workingdir;
  auto snapshot = ReadQueue(working_dir, err);
  if (!snapshot) return 1;
  std::map<std::string, std::size_t> totals;
  // Known statuses start at 0 so that they appear in the totals even when no user has them; a
  // status outside this list gets its own entry when it is counted below.
  for (std::string_view s : runner::kStatuses) totals[std::string(s)] = 0;
  nlohmann::json users = nlohmann::json::array();
  for (const runner::QueuedUser& u : snapshot->users) {
    ++totals[u.status];
    users.push_back({{"user", u.user},
                     {"status", u.status},
                     {"retries", u.retries},
                     {"last_report", LastReport(working_dir, u.user)}});
  }
  nlohmann::json daemon = {{"running", snapshot->daemon_running}, {"pid", nullptr}};
  // The PID stays null when no daemon runs, so a stale record is not presented as a live process.
  if (snapshot->pid && snapshot->daemon_running) daemon["pid"] = *snapshot->pid;

  if (options.json) {
    nlohmann::json j = {{"queue_file", runner::QueuePath(working_dir)},
                        {"exists", snapshot->exists},
                        {"users", users},
                        {"totals", totals},
                        {"daemon", daemon}};
    out << j.dump(2, ' ', false, kUtf8) << "\n";
    return 0;
  }
  if (!snapshot->exists) out << "No queue file in " << working_dir << " (no user was queued)\n";
  // Names and texts from the queue file are shown with their control bytes
  // escaped: a name holding a line feed cannot forge a row.
  std::size_t width = 4, status_width = 6;
  // The starting widths 4 and 6 are the lengths of USER and STATUS. Names are measured in their
  // escaped form, as that is what gets printed and escaping can lengthen them.
  for (const auto& u : users) {
    width = std::max(width, common::Printable(u["user"].get<std::string>()).size());
    status_width = std::max(status_width, common::Printable(u["status"].get<std::string>()).size());
  }
  if (!users.empty()) {
    out << fmt::format("{:<{}}  {:<{}}  {:>7}  {}\n", "USER", width, "STATUS", status_width, "RETRIES",
                       "LAST REPORT");
  }
  for (const auto& u : users) {
    out << fmt::format("{:<{}}  {:<{}}  {:>7}  {}\n", common::Printable(u["user"].get<std::string>()), width,
                       common::Printable(u["status"].get<std::string>()), status_width,
                       u["retries"].get<int>(), common::Printable(ReportLine(u["last_report"])));
  }
  std::string line = "Totals:";
  bool first = true;
  for (const auto& [status, n] : totals) {
    // The first entry has no comma before it, so 1 inprogress and 2 new give "Totals: 1
    // inprogress, 2 new".
    line += fmt::format("{} {} {}", first ? "" : ",", n, status);
    first = false;
  }
  out << line << " (" << users.size() << " users)\n";
  if (snapshot->daemon_running && snapshot->pid) {
    out << "Daemon: running (PID " << *snapshot->pid << ")\n";
  } else {
    out << "Daemon: not running\n";
  }
  return 0;
}

void RunStatus(const ModeContext& context) {
  context.exit_status = PrintStatus(context.options, std::cout, std::cerr);
}

void RunStop(const ModeContext& context) {
  context.exit_status = StopDaemon(context.options, std::cout, std::cerr);
}

}  // namespace kvr::app
