/*
 * Prints dated log lines and sends a failure to standard error, either dated or bare according to
 * its kind.
 */
#include "dumper/halt.h"

#include <cstdio>
#include <iostream>

#include <fmt/format.h>

#include "platform/local_time.h"

namespace kvr::dumper {

void StdLog(std::ostream& out, std::string_view text) {
  const platform::LocalTime t = platform::LocalNow();
  out << fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}\n", t.year, t.month, t.day, t.hour,
                     t.minute, t.second, text)
      << std::flush;
}

void PrintFailure(const Error& error) {
  // Text still buffered for standard output goes out first, so that the error appears after it.
  std::cout.flush();
  if (error.kind == kRefused) return;
  if (error.kind == kStop || error.kind == kBadDirectory) {
    std::cerr << error.message << "\n" << std::flush;
  } else {
    StdLog(std::cerr, error.message);
  }
}

}  // namespace kvr::dumper
