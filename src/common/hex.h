// Hexadecimal digits of bytes, and their value back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kvr::common {

enum class HexCase { kLower, kUpper };

// Appends the two hex digits of byte `b`, high nibble first.
inline void AppendHex(std::string& out, unsigned char b, HexCase hex_case = HexCase::kLower) {
  const char* digits = hex_case == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  out.push_back(digits[b >> 4]);
  out.push_back(digits[b & 0x0f]);
}

// Two hex digits per byte of `bytes`.
inline std::string Hex(std::string_view bytes, HexCase hex_case = HexCase::kLower) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) AppendHex(out, static_cast<unsigned char>(c), hex_case);
  return out;
}

inline std::string Hex(const unsigned char* data, std::size_t n, HexCase hex_case = HexCase::kLower) {
  return Hex(std::string_view(reinterpret_cast<const char*>(data), n), hex_case);
}

// The value of hex digit `c` (either case), or -1 when it is none.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace kvr::common
