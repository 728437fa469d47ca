#include "runner/pid_record.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <climits>
#include <cstdint>
#include <filesystem>

#include <string>
#include <system_error>

#include "common/text.h"
#include "platform/directories.h"
#include "platform/process.h"
#include "runner/queue_state.h"

namespace kvr::runner {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> pid_claimed{false};

// What the system appends to the executable of a process whose file was
// replaced (an upgrade) while it ran.
constexpr std::string_view kDeleted = " (deleted)";

std::string Plain(std::string path) {
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Whether two absolute paths name one file: the same text, or (for links
// and the like) the same file on disk.
bool SameFile(const std::string& a, const std::string& b) {
  const std::string pa = Plain(a), pb = Plain(b);
  if (pa == pb) return true;
  return platform::SameFile(pa, pb);
}

// Whether a process running `theirs` runs this program: the same file, or
// a file of the same name (another installation of it, which works on the
// same queue just as well; a reused id landing on a process of that name
// with a daemon's arguments for this directory is not to be expected).
bool SameProgram(const std::string& theirs, const std::string& own) {
  return SameFile(theirs, own) || fs::path(Plain(theirs)).filename() == fs::path(Plain(own)).filename();
}

DaemonCheck NotOurs(const std::string& detail) {
  return {DaemonCheck::kStale, "that process is not a kvr daemon of this working directory (" + detail + ")"};
}

DaemonCheck CannotTell(const std::string& what) {
  return {DaemonCheck::kUnknown, "that process cannot be looked at (" + what + ")"};
}

}  // namespace

void SetPidClaimed(bool claimed) { pid_claimed.store(claimed); }

std::optional<std::string> DaemonWorkingDir(const std::vector<std::string>& arguments) {
  // The option forms the command line accepts; a daemon started by the
  // queueing command has "-b" first and "-w <dir>" last.
  bool batch = false;
  std::string dir = ".";
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& w = arguments[i];
    if (w == "--") break;
    if (w == "-b" || w == "--batch") {
      batch = true;
    } else if ((w == "-w" || w == "--workingdir") && i + 1 < arguments.size()) {
      dir = arguments[++i];
    } else if (w.starts_with("-w=")) {
      dir = w.substr(3);
    } else if (w.starts_with("--workingdir=")) {
      dir = w.substr(13);
    }
  }
  if (!batch) return std::nullopt;
  return dir;
}

DaemonCheck JudgeDaemon(const ProcessView& view, const std::optional<std::string>& own_executable,
                        const std::string& working_dir, bool claimed) {
  if (!view.exists) return {DaemonCheck::kStale, "no such process exists"};
  if (view.is_self) {
    // Only a daemon that claimed the record holds it; any other process of
    // this program that finds its own id there got a dead daemon's id.
    if (claimed) return {DaemonCheck::kDaemon, "it is this process, which runs the daemon"};
    return {DaemonCheck::kStale, "it is this process, which does not run the daemon"};
  }
  if (!view.arguments) return CannotTell(view.hidden);
  const std::optional<std::string> dir = DaemonWorkingDir(*view.arguments);
  if (!dir) {
    if (view.arguments->empty()) return NotOurs("it has no command line");
    return NotOurs("it runs " + view.executable.value_or(view.arguments->front()) +
                   " without the batch option");
  }
  if (!view.executable) return CannotTell(view.hidden);
  if (!own_executable) return CannotTell("the executable of this program is unknown");
  if (!SameProgram(*view.executable, *own_executable)) return NotOurs("it runs " + Plain(*view.executable));
  fs::path theirs(*dir);
  if (theirs.is_relative()) {
    if (!view.directory) return CannotTell(view.hidden);
    theirs = fs::path(*view.directory) / theirs;
  }
  const std::string where = Plain(theirs.lexically_normal().string());
  if (!SameFile(where, working_dir)) return NotOurs("it works in " + where);
  return {DaemonCheck::kDaemon, "it is a kvr daemon of this working directory"};
}

std::uint64_t MaxProcessId() {
  // The kernel's own ceiling of pid_max (PID_MAX_LIMIT on 64-bit systems).
  constexpr std::int64_t kLimit = std::int64_t{1} << 22;
  std::int64_t pid_max = kLimit;
  if (auto read = platform::ReadFileUntilError("/proc/sys/kernel/pid_max")) {
    const std::string_view text = common::Trim(*read);
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && end == text.data() + text.size() && v > 1 && v <= INT_MAX) pid_max = v;
  }
  // pid_max is the value at which process ids wrap around: never an id itself.
  return static_cast<std::uint64_t>(pid_max - 1);
}

DaemonCheck CheckPidRecord(std::string_view record, std::string_view working_dir) {
  if (record.size() != 8) {
    return {DaemonCheck::kStale, "a process id takes 8 bytes and the record has " +
                                     std::to_string(record.size()) + ", so it names no process"};
  }
  const std::uint64_t pid = DecodePid(record);
  const std::uint64_t max = MaxProcessId();
  // Read as a signed number, a negative value lies above the range too.
  if (pid == 0 || pid > max) {
    return {DaemonCheck::kStale,
            "that is no process id of this system (they run from 1 to " + std::to_string(max) + ")"};
  }
  const int id = static_cast<int>(pid);
  ProcessView view;
  view.exists = platform::ProcessExists(id);
  view.is_self = id == ::getpid();
  if (view.exists && !view.is_self) {
    auto hide = [&view](const Error& e) {
      if (view.hidden.empty()) view.hidden = e.message;
    };
    if (auto a = platform::ProcessArguments(id)) {
      view.arguments = std::move(*a);
    } else {
      hide(a.error());
    }
    if (auto e = platform::ProcessExecutable(id)) {
      view.executable = std::move(*e);
    } else {
      hide(e.error());
    }
    if (auto d = platform::ProcessDirectory(id)) {
      view.directory = std::move(*d);
    } else {
      hide(d.error());
    }
    // It may have ended while it was looked at.
    if (!view.arguments && !platform::ProcessExists(id)) view.exists = false;
  }
  std::optional<std::string> own;
  if (auto e = platform::OwnExecutable()) own = std::move(*e);
  auto dir = platform::AbsolutePath(working_dir);
  return JudgeDaemon(view, own, dir ? *dir : std::string(working_dir), pid_claimed.load());
}

}  // namespace kvr::runner
