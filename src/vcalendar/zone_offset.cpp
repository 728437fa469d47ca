/*
 * Finds the UTC offset in force at a wall-clock time from the observances of a time zone.
 * ZoneOffsetAt first reads each observance into a ReadObservance, then asks LatestOnset for its
 * last change up to that time, and the observance with the latest change supplies the offset. The
 * reading is strict: a form it does not handle yields no result for the whole zone instead of a
 * guessed offset. Times are seconds on the local clock, and offsets are seconds to add to UTC.
 */
#include "vcalendar/zone_offset.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "vcalendar/date_time.h"

namespace kvr::vcalendar {

namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

constexpr std::int64_t kSecondsPerDay = 86400;

// FREQ=YEARLY;BYMONTH=m;BYDAY=[+|-]nDD with an optional UNTIL.
struct YearlyRule {
  // 0 means no BYMONTH was read; ReadRule refuses such a rule, so RuleDay gets 1 to 12.
  unsigned month = 0;
  int ordinal = 0;  // 1..5 from the start of the month, -1..-5 from its end
  std::chrono::weekday weekday;
  std::optional<CalendarTime> until;
};

struct ReadObservance {
  std::int64_t start = 0;  // DTSTART, wall clock before the change
  std::int32_t from = 0;
  std::int32_t to = 0;
  std::optional<YearlyRule> rule;
};

// Takes one or two digits and nothing else, no sign or blank, which also rules out overflow. On
// failure out may hold a partial number, so callers use it only after true.
bool SmallNumber(std::string_view s, int& out) {
  if (s.empty() || s.size() > 2) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

std::optional<std::chrono::weekday> Weekday(std::string_view s) {
  // The order matters: the index is passed to std::chrono::weekday, which counts from Sunday as 0.
  static constexpr std::array<std::string_view, 7> kNames = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  for (unsigned i = 0; i < kNames.size(); ++i) {
    if (s == kNames[i]) return std::chrono::weekday{i};
  }
  return std::nullopt;
}

// "2SU", "+1MO", "-1SU": an ordinal is required, a bare weekday (every such
// day of the month) is not a form an offset change takes.
bool ReadByDay(std::string_view s, YearlyRule& rule) {
  // Leaves at least one character before the weekday, so count.front() is valid. For "+SU" the
  // count is empty once the sign is gone, and SmallNumber refuses it.
  if (s.size() < 3) return false;
  auto day = Weekday(s.substr(s.size() - 2));
  if (!day) return false;
  std::string_view count = s.substr(0, s.size() - 2);
  int sign = 1;
  if (count.front() == '+' || count.front() == '-') {
    sign = count.front() == '-' ? -1 : 1;
    count.remove_prefix(1);
  }
  int n = 0;
  // A list such as "1SU,2SU" fails here too, because everything before the last weekday, "1SU,2",
  // is taken as the count.
  if (!SmallNumber(count, n) || n < 1 || n > 5) return false;
  rule.ordinal = sign * n;
  rule.weekday = *day;
  return true;
}

std::optional<YearlyRule> ReadRule(std::string_view value) {
  YearlyRule rule;
  bool yearly = false, by_day = false;
  for (const RRulePart& part : SplitParamValue(value)) {
    const std::string& v = part.value;
    if (part.name == "FREQ") {
      yearly = v == "YEARLY";
    } else if (part.name == "BYMONTH") {
      int m = 0;
      if (!SmallNumber(v, m) || m < 1 || m > 12) return std::nullopt;
      rule.month = unsigned(m);
    } else if (part.name == "BYDAY") {
      if (!ReadByDay(v, rule)) return std::nullopt;
      by_day = true;
    } else if (part.name == "UNTIL") {
      rule.until = ReadTimeValue(v);
      if (!rule.until) return std::nullopt;
    } else if (part.name == "INTERVAL") {
      // LatestOnset looks for an onset in every year, so a rule that skips years cannot be
      // represented.
      if (v != "1") return std::nullopt;
    } else if (part.name != "WKST") {
      // An unknown part could restrict or move the dates, so the rule is refused rather than read
      // without it. WKST may be ignored: the start of the week does not affect an nth weekday of a
      // month.
      return std::nullopt;
    }
  }
  if (!yearly || !by_day || rule.month == 0) return std::nullopt;
  return rule;
}

std::optional<ReadObservance> Read(const Observance& lines) {
  const Field *start = nullptr, *from = nullptr, *to = nullptr, *rrule = nullptr;
  for (const Field* line : lines) {
    const Field** slot = line->tag == "DTSTART"        ? &start
                         : line->tag == "TZOFFSETFROM" ? &from
                         : line->tag == "TZOFFSETTO"   ? &to
                         : line->tag == "RRULE"        ? &rrule
                                                       : nullptr;
    // RDATE adds onsets that the start and the yearly rule do not describe, so the result could be
    // wrong without them.
    if (line->tag == "RDATE") return std::nullopt;
    if (!slot) continue;
    if (*slot) return std::nullopt;  // a second one: not a form read here
    *slot = line;
  }
  if (!start || !from || !to) return std::nullopt;
  std::optional<CalendarTime> begin = ReadTimeValue(start->value);
  auto offset_from = ParseUtcOffset(from->value);
  auto offset_to = ParseUtcOffset(to->value);
  // The start must be a plain local date and time, because it is compared with the local time
  // asked for and supplies the time of day of every later onset.
  if (!begin || begin->date_only || begin->frame != TimeFrame::kFloating || !offset_from || !offset_to) {
    return std::nullopt;
  }
  ReadObservance out{begin->seconds, *offset_from, *offset_to, std::nullopt};
  if (rrule) {
    out.rule = ReadRule(rrule->value);
    if (!out.rule) return std::nullopt;
  }
  return out;
}

std::chrono::year_month_day DateOf(std::int64_t seconds) {
  // Rounds down, not toward zero, so times before 1970 fall on the right day: -1 is still 31
  // December 1969.
  return std::chrono::year_month_day{std::chrono::floor<days>(sys_seconds{std::chrono::seconds{seconds}})};
}

// The day of the rule in `year`, as seconds at midnight; nothing when the
// month has no such day (a fifth Sunday).
std::optional<std::int64_t> RuleDay(const YearlyRule& rule, std::chrono::year year) {
  const std::chrono::month month{rule.month};
  sys_days day;
  if (rule.ordinal > 0) {
    const std::chrono::year_month_weekday nth{year, month, rule.weekday[unsigned(rule.ordinal)]};
    // A fifth weekday exists only in some months, and chrono reports the others as not ok.
    if (!nth.ok()) return std::nullopt;
    day = sys_days{nth};
  } else {
    // Counts back in weeks from the last such weekday. In March 2024 the last Sunday is the 31st,
    // so -1 goes back 0 days and -2 goes back 7, to the 24th. A step that lands in the previous
    // month means there is no such day.
    day = sys_days{std::chrono::year_month_weekday_last{year, month, rule.weekday[std::chrono::last]}} -
          days{7 * (-rule.ordinal - 1)};
    if (std::chrono::year_month_day{day}.month() != month) return std::nullopt;
  }
  return sys_seconds{day}.time_since_epoch().count();
}

// The latest onset of the observance at or before `local`, if any.
std::optional<std::int64_t> LatestOnset(const ReadObservance& o, std::int64_t local) {
  if (o.start > local) return std::nullopt;
  std::int64_t latest = o.start;
  if (!o.rule) return latest;
  std::int64_t limit = local;
  if (const auto& until = o.rule->until) {
    // UNTIL in UTC is compared on the wall clock in force before the onset.
    std::int64_t until_local = until->seconds;
    // With UNTIL at 01:00 UTC and from at 7200, the limit is 03:00 local time, so an onset at
    // exactly 03:00 that day still counts.
    if (until->frame == TimeFrame::kUtc) until_local += o.from;
    // A bare date includes its whole day, up to 23:59:59.
    if (until->date_only) until_local += kSecondsPerDay - 1;
    limit = std::min(limit, until_local);
  }
  // The remainder of a negative number is negative in C++, so a day is added before the second
  // modulo. A start of -3600 gives 82800, which is 23:00.
  const std::int64_t time_of_day = ((o.start % kSecondsPerDay) + kSecondsPerDay) % kSecondsPerDay;
  const std::chrono::year year = DateOf(limit).year();
  // The onset in the limit's own year may still lie ahead. For a limit in January 2024 and a rule
  // for the last Sunday in October, the one of 29 October 2023 applies.
  for (std::chrono::year y : {year - std::chrono::years{1}, year}) {
    std::optional<std::int64_t> day = RuleDay(*o.rule, y);
    if (!day) continue;
    const std::int64_t onset = *day + time_of_day;
    if (onset >= o.start && onset <= limit) latest = std::max(latest, onset);
  }
  return latest;
}

}  // namespace

std::optional<std::int32_t> ParseUtcOffset(std::string_view s) {
  // Only the forms with four or six digits pass, so each substr below has its two digits. "-0330"
  // gives -(3 * 3600 + 30 * 60) = -12600.
  if (s.size() != 5 && s.size() != 7) return std::nullopt;
  if (s[0] != '+' && s[0] != '-') return std::nullopt;
  int hours = 0, minutes = 0, seconds = 0;
  if (!SmallNumber(s.substr(1, 2), hours) || !SmallNumber(s.substr(3, 2), minutes) ||
      (s.size() == 7 && !SmallNumber(s.substr(5, 2), seconds)) || minutes > 59 || seconds > 59) {
    return std::nullopt;
  }
  const std::int32_t total = hours * 3600 + minutes * 60 + seconds;
  return s[0] == '-' ? -total : total;
}

std::optional<std::int32_t> ZoneOffsetAt(const std::vector<Observance>& observances, std::int64_t local) {
  std::vector<ReadObservance> read;
  for (const Observance& lines : observances) {
    std::optional<ReadObservance> o = Read(lines);
    // One unreadable observance spoils the whole answer, since it might be the one in force.
    if (!o) return std::nullopt;
    read.push_back(*o);
  }
  if (read.empty()) return std::nullopt;
  // With a single target offset the onsets do not matter. This also answers for times before the
  // first onset, which the search below cannot.
  if (std::all_of(read.begin(), read.end(), [&](const ReadObservance& o) { return o.to == read[0].to; })) {
    return read[0].to;
  }
  std::optional<std::int64_t> best;
  std::int32_t offset = 0;
  for (const ReadObservance& o : read) {
    std::optional<std::int64_t> onset = LatestOnset(o, local);
    // The latest change wins. For July 2024, a change on 31 March 2024 beats one on 29 October
    // 2023. On a tie the observance listed first is kept.
    if (onset && (!best || *onset > *best)) {
      best = onset;
      offset = o.to;
    }
  }
  // The time lies before every onset, and no offset is assumed for it.
  if (!best) return std::nullopt;
  return offset;
}

}  // namespace kvr::vcalendar
