// Small byte-string helpers shared by the MIME readers (internal).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/text.h"

namespace kvr::mime::internal {

inline bool IsWsp(char c) { return c == ' ' || c == '\t'; }

// The input quoted for an error text: printable ASCII as is, other bytes as
// \xNN, cut after `limit` bytes so that a huge item cannot flood a log line.
inline std::string Quote(std::string_view s, std::size_t limit = 80) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size() && i < limit; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  out.push_back('"');
  if (s.size() > limit) out += "...";
  return out;
}

}  // namespace kvr::mime::internal
