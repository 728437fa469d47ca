// Local wall-clock time broken into its fields.
#pragma once

#include <chrono>

namespace kvr::platform {

struct LocalTime {
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;

  friend bool operator==(const LocalTime&, const LocalTime&) = default;
};

// `when` in the local time zone of the process.
LocalTime ToLocalTime(std::chrono::system_clock::time_point when);

// The current local time.
LocalTime LocalNow();

}  // namespace kvr::platform
