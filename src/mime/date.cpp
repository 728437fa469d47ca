// RFC 5322 date-time parser for the Date field.
#include <array>
#include <chrono>
#include <optional>
#include <string_view>

#include "mime/mime.h"
#include "mime/text.h"

namespace kvr::mime {
namespace {

using common::EqualFold;

// A forward-only reader over the text, which it views and does not copy. Take, Word and Number
// consume nothing when they fail; Comment may already have advanced.
class DateCursor {
 public:
  explicit DateCursor(std::string_view s) : s_(s) {}

  bool AtEnd() const { return s_.empty(); }
  char Peek() const { return s_.empty() ? '\0' : s_.front(); }

  // Skips white space; returns how much was skipped.
  std::size_t SkipSpace() {
    std::size_t n = 0;
    while (!s_.empty() &&
           (s_.front() == ' ' || s_.front() == '\t' || s_.front() == '\r' || s_.front() == '\n')) {
      s_.remove_prefix(1);
      ++n;
    }
    return n;
  }

  bool Take(char c) {
    if (Peek() != c) return false;
    s_.remove_prefix(1);
    return true;
  }

  // A run of 1..max letters.
  std::string_view Word(std::size_t max) {
    std::size_t n = 0;
    while (n < s_.size() && IsAlpha(s_[n])) ++n;
    // A longer run is refused, not cut: with max 3, "Sept" gives an empty word.
    if (n == 0 || n > max) return {};
    std::string_view w = s_.substr(0, n);
    s_.remove_prefix(n);
    return w;
  }

  // A run of digits whose length is in [min, max]; -1 otherwise.
  int Number(std::size_t min, std::size_t max, std::size_t* len = nullptr) {
    std::size_t n = 0;
    int v = 0;
    while (n < s_.size() && s_[n] >= '0' && s_[n] <= '9') {
      // Digits past max are counted but no longer added, so a long run cannot overflow `v` and is
      // then refused by its length.
      if (n < max) v = v * 10 + (s_[n] - '0');
      ++n;
    }
    if (n < min || n > max) return -1;
    s_.remove_prefix(n);
    if (len != nullptr) *len = n;
    return v;
  }

  // A parenthesised comment (nested parentheses and quoted pairs allowed).
  bool Comment() {
    if (!Take('(')) return false;
    int depth = 1;
    while (!s_.empty() && depth > 0) {
      char c = s_.front();
      s_.remove_prefix(1);
      // The character after a backslash is dropped unseen, so an escaped parenthesis does not
      // change the depth.
      if (c == '\\' && !s_.empty()) {
        s_.remove_prefix(1);
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        --depth;
      }
    }
    // False when the text ended inside the comment.
    return depth == 0;
  }

 private:
  static bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  std::string_view s_;
};

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
// The position gives the month number, index plus one, so the order matters here.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct NamedZone {
  std::string_view name;
  int hours;
};
// RFC 5322 obs-zone names with a defined offset; every other alphabetic zone
// (military letters, local abbreviations) carries no reliable offset and
// counts as +0000.
constexpr std::array<NamedZone, 12> kZones = {{{"UT", 0},
                                               {"UTC", 0},
                                               {"GMT", 0},
                                               {"Z", 0},
                                               {"EST", -5},
                                               {"EDT", -4},
                                               {"CST", -6},
                                               {"CDT", -5},
                                               {"MST", -7},
                                               {"MDT", -6},
                                               {"PST", -8},
                                               {"PDT", -7}}};

}  // namespace

// Reads the value strictly from left to right: optional day name, day, month, year, time, zone,
// optional comment. The first part that does not fit ends it with nullopt, and nothing may follow
// the last one.
std::optional<DateTime> ParseDate(std::string_view value) {
  using namespace std::chrono;
  DateCursor c(value);
  c.SkipSpace();
  // A leading digit means the day name was left out.
  if (!(c.Peek() >= '0' && c.Peek() <= '9')) {
    std::string_view name = c.Word(3);
    bool known = false;
    // The name only has to be one of the seven; it is not compared with the date.
    for (std::string_view d : kDays) known = known || EqualFold(name, d);
    if (!known) return std::nullopt;
    c.SkipSpace();
    if (!c.Take(',')) return std::nullopt;
    c.SkipSpace();
  }
  int day = c.Number(1, 2);
  // White space is required here, and after the month, year and time, because each SkipSpace must
  // report at least one character.
  if (day < 0 || c.SkipSpace() == 0) return std::nullopt;
  std::string_view month_name = c.Word(3);
  unsigned month = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (EqualFold(month_name, kMonths[i])) month = i + 1;
  }
  if (month == 0 || c.SkipSpace() == 0) return std::nullopt;
  std::size_t year_digits = 0;
  int year = c.Number(2, 4, &year_digits);
  // Three-digit years are refused, as the two-digit rule below does not cover them.
  if (year < 0 || year_digits == 3 || c.SkipSpace() == 0) return std::nullopt;
  // 49 becomes 2049 and 50 becomes 1950.
  if (year_digits == 2) year += year < 50 ? 2000 : 1900;

  int hour = c.Number(1, 2);
  if (hour < 0 || !c.Take(':')) return std::nullopt;
  int minute = c.Number(2, 2);
  if (minute < 0) return std::nullopt;
  int second = 0;
  // Seconds are optional and count as 0 when left out.
  if (c.Take(':')) {
    second = c.Number(2, 2);
    if (second < 0) return std::nullopt;
  }
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  if (c.SkipSpace() == 0) return std::nullopt;

  int offset = 0;
  if (c.Peek() == '+' || c.Peek() == '-') {
    // The sign is kept apart from the number, since "-0030" reads as 30 and would otherwise lose
    // it.
    bool negative = c.Peek() == '-';
    c.Take(c.Peek());
    int hhmm = c.Number(4, 4);
    if (hhmm < 0 || hhmm % 100 > 59) return std::nullopt;
    // "+0530" gives 5 * 3600 + 30 * 60 = 19800 seconds, "-0800" gives -28800.
    offset = (hhmm / 100 * 3600 + hhmm % 100 * 60) * (negative ? -1 : 1);
  } else {
    std::string_view zone = c.Word(5);
    if (zone.empty()) return std::nullopt;
    // A zone that is not in the table leaves the offset at 0.
    for (const NamedZone& z : kZones) {
      if (EqualFold(zone, z.name)) offset = z.hours * 3600;
    }
  }
  c.SkipSpace();
  if (c.Peek() == '(') {
    if (!c.Comment()) return std::nullopt;
    c.SkipSpace();
  }
  if (!c.AtEnd()) return std::nullopt;

  year_month_day ymd{std::chrono::year{year}, std::chrono::month{month},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // Needed before the conversion, because sys_days would roll a day past the month's end over: 30
  // February 2023 would become 2 March.
  if (!ymd.ok()) return std::nullopt;
  DateTime out;
  // The fields are local time, so the offset is subtracted: 10:00 +0530 is 04:30 UTC. The offset
  // is kept beside it so the local time can be recovered.
  out.utc = sys_seconds{sys_days{ymd}} + hours{hour} + minutes{minute} + seconds{second} - seconds{offset};
  out.offset = offset;
  return out;
}

}  // namespace kvr::mime
