/*
 * Turns the text of a date or date-time property into seconds on its own wall clock.
 * ReadPropertyTime has ReadTimeValue parse the value, then checks the result against VALUE and
 * takes the zone from TZID; no zone offset is applied here.
 */
#include "vcalendar/date_time.h"

#include <chrono>

namespace kvr::vcalendar {

namespace {

// The length check comes first, so a short value fails instead of being read past its end.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<CalendarTime> ReadTimeValue(std::string_view value) {
  int year = 0, month = 0, day = 0;
  if (!Digits(value, 0, 4, year) || !Digits(value, 4, 2, month) || !Digits(value, 6, 2, day)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                                         std::chrono::day{unsigned(day)}};
  // Refuses days the calendar lacks, such as 20230229.
  if (!date.ok()) return std::nullopt;
  CalendarTime t;
  t.seconds = std::chrono::sys_seconds{std::chrono::sys_days{date}}.time_since_epoch().count();
  if (value.size() == 8) {
    t.date_only = true;
    return t;
  }
  int hour = 0, minute = 0, second = 0;
  if (value.size() < 15 || value[8] != 'T' || !Digits(value, 9, 2, hour) || !Digits(value, 11, 2, minute) ||
      !Digits(value, 13, 2, second) || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  if (value.size() == 16 && value[15] == 'Z') {
    t.frame = TimeFrame::kUtc;
  } else if (value.size() != 15) {
    return std::nullopt;
  }
  // Second 60 carries over: T235960 adds 86400, which is midnight of the next day.
  t.seconds += hour * 3600 + minute * 60 + second;
  return t;
}

std::optional<CalendarTime> ReadPropertyTime(const Field& line) {
  std::optional<CalendarTime> t = ReadTimeValue(line.value);
  if (!t) return std::nullopt;
  if (const Param* type = line.GetParam("VALUE")) {
    if (Unquoted(type->value) != (t->date_only ? "DATE" : "DATE-TIME")) return std::nullopt;
  }
  // A TZID beside a date or a UTC value is ignored.
  if (t->frame == TimeFrame::kFloating && !t->date_only) {
    if (const Param* tzid = line.GetParam("TZID")) {
      t->frame = TimeFrame::kZone;
      t->zone = Unquoted(tzid->value);
    }
  }
  return t;
}

std::string_view Unquoted(std::string_view v) {
  // The size check keeps a lone quote from counting as both opening and closing one.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

}  // namespace kvr::vcalendar
