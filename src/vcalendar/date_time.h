// The time a DATE or DATE-TIME property names, and the frame it is written
// in: UTC (a trailing "Z"), a time zone (a TZID parameter) or floating local
// time (neither). Times are counted in seconds from 1970-01-01 00:00 of their
// own frame's wall clock, so two times of one frame subtract directly; a time
// zone's offset is needed only to bring a zoned time to UTC (zone_offset.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vcalendar/vcalendar.h"

namespace kvr::vcalendar {

enum class TimeFrame { kUtc, kZone, kFloating };

struct CalendarTime {
  std::int64_t seconds = 0;  // wall clock of the frame
  TimeFrame frame = TimeFrame::kFloating;
  std::string zone;        // the TZID (quotes removed) when frame is kZone
  bool date_only = false;  // a DATE value: midnight of that day, floating
  friend bool operator==(const CalendarTime&, const CalendarTime&) = default;
};

// Reads "YYYYMMDD" (a date) or "YYYYMMDDTHHMMSS" with an optional "Z" (a
// date-time) with valid fields (second 60 allowed). The frame of a date-time
// without "Z" is kFloating; ReadPropertyTime adds the zone.
std::optional<CalendarTime> ReadTimeValue(std::string_view value);

// The time of a property line such as DTSTART;TZID=Europe/Berlin:20200113T100000.
// A date is floating whatever its parameters say; a date-time with "Z" is
// UTC; otherwise a TZID parameter names its zone. Nothing when the value does
// not read, or a VALUE parameter names another type than the value has
// (DATE, DATE-TIME), or a list or period.
std::optional<CalendarTime> ReadPropertyTime(const Field& line);

// A parameter value without the double quotes it was written in.
std::string_view Unquoted(std::string_view param_value);

}  // namespace kvr::vcalendar
