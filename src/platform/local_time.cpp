/*
 * Splits a time point into whole seconds, which localtime_r converts to local fields, and the
 * microseconds left over.
 */
#include "platform/local_time.h"

#include <ctime>

namespace kvr::platform {

LocalTime ToLocalTime(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto since_epoch = duration_cast<microseconds>(when.time_since_epoch());
  // Rounding down keeps the remainder within 0 to 999999 before 1970 too: -1 microsecond becomes
  // second -1 plus 999999.
  auto secs = floor<seconds>(since_epoch);
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&t, &tm);
  LocalTime out;
  // tm counts years from 1900 and months from 0.
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  out.microsecond = static_cast<int>((since_epoch - secs).count());
  return out;
}

LocalTime LocalNow() { return ToLocalTime(std::chrono::system_clock::now()); }

}  // namespace kvr::platform
