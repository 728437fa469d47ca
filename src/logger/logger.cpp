// Interim front end: writes each line to standard error until the file
// series lands. Keeps the line layout and the Fatal/Panic contracts.
#include "logger/logger.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace kvr::logger {
namespace {
std::atomic<bool> g_background{false};
std::atomic<bool> g_trace{false};
std::mutex g_mu;

char Letter(Level level) {
  static constexpr char kLetters[] = {'T', 'I', 'W', 'E', 'P', 'A'};
  return kLetters[static_cast<int>(level)];
}
}  // namespace

void Initialize(const std::string&, bool trace) { g_trace = trace; }
void SetBackgroundRun(bool background) { g_background = background; }
bool BackgroundRun() { return g_background; }

void Write(Level level, std::string_view message, bool console) {
  if (level == Level::kTrace && !g_trace) return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string line = fmt::format("{}{:02}:{:02}:{:02}] {}\n", Letter(level), tm.tm_hour, tm.tm_min,
                                 tm.tm_sec, message);
  std::lock_guard lock(g_mu);
  std::fputs(line.c_str(), stderr);
  if (level >= Level::kError && console && !g_background) std::fputs(line.c_str(), stdout);
}

void FatalMessage(std::string_view message) {
  Write(Level::kError, message);
  std::fflush(nullptr);
  std::exit(-1);
}

void PanicMessage(std::string_view message) {
  Write(Level::kError, message, false);
  throw Failure(std::string(message));
}

}  // namespace kvr::logger
