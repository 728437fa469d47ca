// Helpers shared by the logger tests: a scratch directory, a settable clock
// and file reading.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "logger/file_series.h"
#include "platform/local_time.h"
#include "support/files.h"

namespace kvr::logger::testutil {

namespace fs = std::filesystem;

struct TempDir : test::TempDir {
  TempDir() : test::TempDir("kvr-log") {}
};

using test::ReadFile;

// Every regular file of `dir`, by name, links left out.
inline std::vector<std::string> RegularFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file() && !e.is_symlink()) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A clock the test sets; every reading advances the microseconds by one so
// that files opened one after another get distinct names.
class FakeClock {
 public:
  explicit FakeClock(platform::LocalTime start) : now_(start) {}
  void Set(platform::LocalTime t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  platform::LocalTime Read() {
    std::lock_guard lock(mu_);
    platform::LocalTime t = now_;
    now_.microsecond = (now_.microsecond + 1) % 1000000;
    return t;
  }

 private:
  std::mutex mu_;
  platform::LocalTime now_;
};

inline platform::LocalTime At(int day, int hour, int minute, int second, int micro = 0) {
  return platform::LocalTime{2026, 12, day, hour, minute, second, micro};
}

// An environment over the real directory with the given clock and names,
// console and error streams in temporary files.
inline SeriesEnvironment TestEnvironment(FakeClock& clock) {
  SeriesEnvironment env = SeriesEnvironment::System();
  env.program = "/opt/kvr/bin/kvr";
  env.host = "mail1";
  env.user = "CORP\\alice";
  env.clock = [&clock] { return clock.Read(); };
  env.console = std::tmpfile();
  env.errors = std::tmpfile();
  return env;
}

inline std::string ReadStream(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

}  // namespace kvr::logger::testutil
