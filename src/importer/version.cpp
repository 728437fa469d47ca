/*
 * Turns version text into a Version and ranks two of them. ParseVersion takes off a leading "v"
 * and the build suffix, reads the numeric segments from the left and requires what remains to be a
 * pre-release. CompareVersions decides on the segments first and looks at the pre-release
 * identifiers only when those tie. Parsing has already checked these identifiers, so the
 * comparison splits them without validating them again.
 */
#include "importer/version.h"

#include <algorithm>
#include <charconv>

namespace kvr::importer {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '~';
}

// A dot-separated list of non-empty identifiers made of IsIdentChar.
bool IsIdentList(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (part.empty() || !std::all_of(part.begin(), part.end(), IsIdentChar)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The parts are views into `s`, so the string behind it must outlive the result. An empty `s`
// gives one empty part.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool AllDigits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsDigit); }

// Returns -1, 0 or 1. "10" ranks above "9" because it is longer, and "007" equals "7"; "beta10"
// ranks below "beta2", since an identifier with any letter is compared byte-wise.
int CompareIdentifier(std::string_view a, std::string_view b) {
  bool na = AllDigits(a), nb = AllDigits(b);
  if (na && nb) {
    // Compare as numbers of any length: strip leading zeros, then length, then bytes.
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    // An identifier of zeros only has no other character to find; the min turns npos into the full
    // size, leaving an empty string that equals any other zero.
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a.compare(b) > 0 ? 1 : 0);
  }
  if (na != nb) return na ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

Result<Version> ParseVersion(std::string_view text) {
  auto malformed = [&] { return Fail("Malformed version: " + std::string(text)); };
  std::string_view s = text;
  Version v;
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);

  // Build suffix: everything after the first "+".
  if (std::size_t plus = s.find('+'); plus != std::string_view::npos) {
    v.build = std::string(s.substr(plus + 1));
    // "1.0+" fails here on the empty list, and a second "+" fails because it is no identifier
    // character.
    if (!IsIdentList(v.build)) return malformed();
    s = s.substr(0, plus);
  }

  // Numeric segments: digits separated by single dots.
  std::size_t i = 0;
  while (true) {
    std::size_t begin = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == begin) return malformed();
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(s.data() + begin, s.data() + i, n);
    // A number beyond 64 bits, such as 18446744073709551616, is malformed rather than wrapped.
    if (ec != std::errc() || ptr != s.data() + i) return malformed();
    v.segments.push_back(n);
    // The dot is consumed only when a digit follows, so "1." and "1..2" leave it in the rest,
    // which is then refused.
    if (i + 1 < s.size() && s[i] == '.' && IsDigit(s[i + 1])) {
      ++i;
      continue;
    }
    break;
  }

  // Pre-release: "-ident(.ident)*" or identifiers glued on without a dash
  // when they start with a letter ("1.0beta1").
  std::string_view rest = s.substr(i);
  if (!rest.empty()) {
    if (rest.front() == '-')
      rest.remove_prefix(1);
    else if (IsDigit(rest.front()) || rest.front() == '.')
      return malformed();
    if (!IsIdentList(rest)) return malformed();
    // The dash is not kept: "1.0-beta" and "1.0beta" both give segments 1, 0, 0 and pre-release
    // "beta".
    v.prerelease = std::string(rest);
  }
  while (v.segments.size() < 3) v.segments.push_back(0);
  return v;
}

int CompareVersions(const Version& a, const Version& b) {
  std::size_t n = std::max(a.segments.size(), b.segments.size());
  for (std::size_t k = 0; k < n; ++k) {
    std::uint64_t x = k < a.segments.size() ? a.segments[k] : 0;
    std::uint64_t y = k < b.segments.size() ? b.segments[k] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.prerelease == b.prerelease) return 0;
  // A release has no identifiers to split, so both empty cases are settled before SplitDots.
  if (a.prerelease.empty()) return 1;
  if (b.prerelease.empty()) return -1;
  auto pa = SplitDots(a.prerelease), pb = SplitDots(b.prerelease);
  for (std::size_t k = 0; k < std::min(pa.size(), pb.size()); ++k) {
    if (int c = CompareIdentifier(pa[k], pb[k]); c != 0) return c;
  }
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

}  // namespace kvr::importer
