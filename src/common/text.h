// ASCII case and trimming of byte strings. Only the letters A-Z and a-z are
// cased; every other byte, NUL and bytes above 127 included, is left alone,
// whatever the C locale says. Nothing here allocates but Upper, Lower and
// Printable.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kvr::common {

// The byte sets the trimming helpers are called with.
inline constexpr std::string_view kSpaces = " \t\n\v\f\r";  // C isspace
inline constexpr std::string_view kBlanks = " \t";
inline constexpr std::string_view kLineEnd = "\r\n";

constexpr char UpperChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperChar(c);
  return out;
}

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerChar(c);
  return out;
}

// True when `a` and `b` are equal but for the ASCII case of their letters.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerChar(a[i]) != LowerChar(b[i])) return false;
  }
  return true;
}

// `s` without the bytes of `cut` at its start, its end, or both.
constexpr std::string_view TrimLeft(std::string_view s, std::string_view cut = kSpaces) {
  std::size_t b = s.find_first_not_of(cut);
  return b == std::string_view::npos ? std::string_view() : s.substr(b);
}

constexpr std::string_view TrimRight(std::string_view s, std::string_view cut = kSpaces) {
  std::size_t e = s.find_last_not_of(cut);
  return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

constexpr std::string_view Trim(std::string_view s, std::string_view cut = kSpaces) {
  return TrimRight(TrimLeft(s, cut), cut);
}

// `s` with every control byte (below 0x20, and 0x7F) written as "\xNN", so
// that a name from outside (a CSV file, the queue) cannot start a new line
// or move the cursor where it is shown. Allocates.
inline std::string Printable(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace kvr::common
