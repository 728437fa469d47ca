// The UTC offset of a time zone that a calendar defines itself, in a
// VTIMEZONE block of STANDARD and DAYLIGHT observances. Only the forms that
// calendar programs write for present-day zones are followed: an observance
// that starts once, or one that recurs every year on the n-th (or n-th last)
// weekday of one month, possibly until some time. Anything else makes the
// offset unknown rather than guessed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vcalendar/vcalendar.h"

namespace kvr::vcalendar {

// One observance: the lines directly inside its BEGIN:STANDARD or
// BEGIN:DAYLIGHT block, borrowed from the calendar for the call.
using Observance = std::vector<const Field*>;

// The offset, in seconds east of UTC, in force at the wall-clock time
// `local` (seconds from 1970-01-01 00:00 of that clock): TZOFFSETTO of the
// observance whose latest onset is the latest at or before `local`. When all
// observances have the same TZOFFSETTO, that one, whatever their rules say.
// Nothing when there are no observances, one of them lacks DTSTART,
// TZOFFSETFROM or TZOFFSETTO, has an RDATE or a rule of another form, or
// none has begun by `local`. Near a change of offset the local times that
// occur twice or never are read with the offset of the observance that has
// begun by the wall clock.
std::optional<std::int32_t> ZoneOffsetAt(const std::vector<Observance>& observances, std::int64_t local);

// Reads a UTC offset such as "+0100", "-0500" or "+053000" into seconds.
std::optional<std::int32_t> ParseUtcOffset(std::string_view text);

}  // namespace kvr::vcalendar
