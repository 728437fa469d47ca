// RFC 5545 durations (dur-value): "-PT30M", "P1DT2H", "P2W". A duration is
// held as a signed number of seconds; a day counts 86400 seconds and a week
// seven days.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::vcalendar {

// The dur-value of `seconds`: "-" for a negative duration (nothing for a
// positive one), "P", whole days as "nD", then "T" with hours, minutes and
// seconds, each left out when zero. A minute count of zero is written between
// hours and seconds ("PT1H0M5S"), because the grammar lets seconds follow
// only minutes. Zero is "PT0S".
std::string FormatDuration(std::int64_t seconds);

// Reads a dur-value: an optional sign, "P", then either "nW" alone or "nD"
// and/or "T" followed by at least one of "nH", "nM", "nS" in that order.
// Nothing when the text is anything else or a count is absurdly large.
std::optional<std::int64_t> ParseDuration(std::string_view text);

}  // namespace kvr::vcalendar
