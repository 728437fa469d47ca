// The process-wide logging front end. Every report of the program goes
// through these functions; each writes one line
//   <letter><HH:MM:SS>] <message>\n
// into the per-level file series of the log directory (see Initialize and
// logger/file_series.h). Format strings are printf-style (%s, %d) and are
// formatted with fmt::sprintf. Thread-safe: any thread may log at any time.
#pragma once

#include <fmt/printf.h>

#include <concepts>
#include <source_location>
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

// A format string together with the place it was written; the place shows
// in the line prefix only before Initialize has run.
struct Format {
  template <class S>
  requires std::convertible_to<const S&, std::string_view> Format(
      const S& text, std::source_location where = std::source_location::current())
      : text(text), where(where) {}

  std::string_view text;
  std::source_location where;
};

// Applies the file settings: log directory `log_dir` (created with missing
// parents, 0755), trace lines written only when `trace` is true, log-through,
// rotation and purge limits. A directory that cannot be created is not
// reported and leaves the earlier settings in place (lines then go to ./log,
// or to standard error when that cannot take them), only the source places
// are dropped from the line prefix. Call once, before other threads log.
void Initialize(const std::string& log_dir, bool trace);

// True in the queue daemon: error lines are then not echoed on stdout. Set
// before concurrent work starts.
void SetBackgroundRun(bool background);

// Writes one already formatted message at `level` (log-through included).
// `console` false suppresses the stdout echo of error lines (Panic).
void Write(Level level, std::string_view message, bool console = true,
           std::source_location where = std::source_location::current());

// Whether trace lines are written. Callers test it before building an
// expensive argument (a whole serialised message) for a trace line.
bool TraceEnabled();

template <class... Args>
void Trace(Format format, const Args&... args) {
  if (!TraceEnabled()) return;
  Write(Level::kTrace, fmt::sprintf(format.text, args...), true, format.where);
}
template <class... Args>
void Info(Format format, const Args&... args) {
  Write(Level::kInfo, fmt::sprintf(format.text, args...), true, format.where);
}
template <class... Args>
void Warn(Format format, const Args&... args) {
  Write(Level::kWarn, fmt::sprintf(format.text, args...), true, format.where);
}
template <class... Args>
void Error(Format format, const Args&... args) {
  Write(Level::kError, fmt::sprintf(format.text, args...), true, format.where);
}

// Writes the line as Error does, then ends the process with status -1 -
// except on a thread inside a FatalRaises scope, where it throws Failure
// carrying the text instead.
[[noreturn]] void FatalMessage(std::string_view message,
                               std::source_location where = std::source_location::current());
template <class... Args>
[[noreturn]] void Fatal(Format format, const Args&... args) {
  FatalMessage(fmt::sprintf(format.text, args...), format.where);
}

// While an object of this type lives, Fatal on the thread that made it
// raises Failure instead of ending the process. The queue daemon's jobs run
// inside one: a check that ends a one-time run (an unsupported source
// server) must fail only that user's job there, not the daemon with the
// other jobs. Scopes nest; each restores what it found.
class FatalRaises {
 public:
  FatalRaises();
  ~FatalRaises();
  FatalRaises(const FatalRaises&) = delete;
  FatalRaises& operator=(const FatalRaises&) = delete;

 private:
  bool previous_;
};

// Writes the line at error level to the files only (never the console), then
// throws Failure carrying the formatted text.
[[noreturn]] void PanicMessage(std::string_view message,
                               std::source_location where = std::source_location::current());
template <class... Args>
[[noreturn]] void Panic(Format format, const Args&... args) {
  PanicMessage(fmt::sprintf(format.text, args...), format.where);
}

}  // namespace kvr::logger
