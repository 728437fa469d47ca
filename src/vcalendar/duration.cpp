#include "vcalendar/duration.h"

#include <array>
#include <cstdlib>

namespace kvr::vcalendar {

namespace {

constexpr std::int64_t kMinute = 60;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;
constexpr std::int64_t kWeek = 7 * kDay;
// Counts beyond nine digits are no alarm offset anyone wrote; the limit also
// keeps every sum far from overflowing.
constexpr size_t kMaxDigits = 9;

// Reads digits followed by `unit` at `pos`; leaves `pos` alone when the text
// there is not that.
bool Component(std::string_view s, size_t& pos, char unit, std::int64_t& count) {
  size_t end = pos;
  std::int64_t n = 0;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9' && end - pos < kMaxDigits) {
    n = n * 10 + (s[end] - '0');
    ++end;
  }
  if (end == pos || end >= s.size() || s[end] != unit) return false;
  count = n;
  pos = end + 1;
  return true;
}

}  // namespace

std::string FormatDuration(std::int64_t seconds) {
  std::string out = seconds < 0 ? "-P" : "P";
  // Offsets come from differences of calendar times, far below the range
  // where the magnitude of a negative value would not fit.
  std::int64_t rest = std::llabs(seconds);
  const std::int64_t days = rest / kDay;
  rest %= kDay;
  const std::int64_t hours = rest / kHour;
  const std::int64_t minutes = rest % kHour / kMinute;
  const std::int64_t secs = rest % kMinute;
  if (days > 0) out += std::to_string(days) + "D";
  if (rest == 0) {
    if (days == 0) out += "T0S";
    return out;
  }
  out += "T";
  if (hours > 0) out += std::to_string(hours) + "H";
  if (minutes > 0 || (hours > 0 && secs > 0)) out += std::to_string(minutes) + "M";
  if (secs > 0) out += std::to_string(secs) + "S";
  return out;
}

std::optional<std::int64_t> ParseDuration(std::string_view s) {
  size_t pos = 0;
  bool negative = false;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';
  if (pos >= s.size() || s[pos++] != 'P') return std::nullopt;

  std::int64_t total = 0;
  std::int64_t n = 0;
  bool any = false;
  if (Component(s, pos, 'W', n)) {
    if (pos != s.size()) return std::nullopt;
    return negative ? -n * kWeek : n * kWeek;
  }
  if (Component(s, pos, 'D', n)) {
    total += n * kDay;
    any = true;
  }
  if (pos < s.size() && s[pos] == 'T') {
    ++pos;
    bool any_time = false;
    for (auto [unit, size] :
         std::array<std::pair<char, std::int64_t>, 3>{{{'H', kHour}, {'M', kMinute}, {'S', 1}}}) {
      if (Component(s, pos, unit, n)) {
        total += n * size;
        any_time = true;
      }
    }
    if (!any_time) return std::nullopt;
    any = true;
  }
  if (!any || pos != s.size()) return std::nullopt;
  return negative ? -total : total;
}

}  // namespace kvr::vcalendar
