// The process-wide logging front end. Every report of the program goes
// through these functions; each writes one line
//   <letter><HH:MM:SS>] <message>\n
// into the per-level file series of the log directory (see Initialize).
// Format strings are printf-style (%s, %d) and are formatted with
// fmt::sprintf. Thread-safe: any thread may log at any time.
#pragma once

#include <fmt/printf.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace kvr::logger {

enum class Level { kTrace = 0, kInfo = 1, kWarn = 2, kError = 3, kPanic = 4, kAbort = 5 };

// The one exception type of the program: raised by Panic to abandon the
// current user's migration. Runners catch it and report the failed user.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Applies the file settings: log directory `log_dir` (created with missing
// parents, 0755), trace lines written only when `trace` is true, log-through,
// rotation and purge limits. A directory that cannot be created leaves the
// earlier settings in place (lines then go to ./log or standard error).
void Initialize(const std::string& log_dir, bool trace);

// True in the queue daemon: error lines are then not echoed on stdout.
void SetBackgroundRun(bool background);
bool BackgroundRun();

// Writes one already formatted message at `level` (log-through included).
// `console` false suppresses the stdout echo of error lines (Panic).
void Write(Level level, std::string_view message, bool console = true);

template <class... Args>
void Trace(std::string_view format, const Args&... args) {
  Write(Level::kTrace, fmt::sprintf(format, args...));
}
template <class... Args>
void Info(std::string_view format, const Args&... args) {
  Write(Level::kInfo, fmt::sprintf(format, args...));
}
template <class... Args>
void Error(std::string_view format, const Args&... args) {
  Write(Level::kError, fmt::sprintf(format, args...));
}

// Writes the line as Error does, then ends the process with status -1.
[[noreturn]] void FatalMessage(std::string_view message);
template <class... Args>
[[noreturn]] void Fatal(std::string_view format, const Args&... args) {
  FatalMessage(fmt::sprintf(format, args...));
}

// Writes the line at error level to the files only (never the console), then
// throws Failure carrying the formatted text.
[[noreturn]] void PanicMessage(std::string_view message);
template <class... Args>
[[noreturn]] void Panic(std::string_view format, const Args&... args) {
  PanicMessage(fmt::sprintf(format, args...));
}

}  // namespace kvr::logger
