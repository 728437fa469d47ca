// The front end over one process-wide FileSeries. Before Initialize the
// series writes into "log" under the current directory, one file per level
// without log-through, with source places in the prefix.
#include "logger/logger.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "logger/file_series.h"
#include "platform/directories.h"

namespace kvr::logger {
namespace {

std::atomic<bool> g_background{false};

// Whether Fatal raises on this thread (see FatalRaises).
thread_local bool t_fatal_raises = false;

FileSeries* MakeEarlySeries() {
  SeriesSettings settings;
  settings.dir = "log";
  settings.trace = false;
  settings.log_through = false;
  settings.show_location = true;
  return new FileSeries(std::move(settings), SeriesEnvironment::System());
}

// Replaced once by Initialize. A replaced series is never freed, so a thread
// that still holds it keeps writing safely; it only ever holds a few files.
std::atomic<FileSeries*>& Current() {
  static std::atomic<FileSeries*> series{MakeEarlySeries()};
  return series;
}

}  // namespace

void Initialize(const std::string& log_dir, bool trace) {
  if (!platform::MakeDirectories(log_dir, 0755)) {
    Current().load()->set_show_location(false);
    return;
  }
  SeriesSettings settings;
  settings.dir = log_dir;
  settings.trace = trace;
  FileSeries* previous = Current().exchange(new FileSeries(std::move(settings), SeriesEnvironment::System()));
  // Kept reachable rather than freed: see Current().
  static auto* retired = new std::vector<FileSeries*>();
  retired->push_back(previous);
}

bool TraceEnabled() { return Current().load()->settings().trace; }

void SetBackgroundRun(bool background) { g_background = background; }

void Write(Level level, std::string_view message, bool console, std::source_location where) {
  Current().load()->Write(level, message, console, g_background, where);
}

FatalRaises::FatalRaises() : previous_(t_fatal_raises) { t_fatal_raises = true; }
FatalRaises::~FatalRaises() { t_fatal_raises = previous_; }

void FatalMessage(std::string_view message, std::source_location where) {
  Write(Level::kError, message, true, where);
  if (t_fatal_raises) throw Failure(std::string(message));
  std::fflush(nullptr);
  std::exit(-1);
}

void PanicMessage(std::string_view message, std::source_location where) {
  Write(Level::kError, message, false, where);
  throw Failure(std::string(message));
}

}  // namespace kvr::logger
