// Options of the calendar model's regular expressions (internal).
#pragma once

#include <re2/re2.h>

#include <string_view>

namespace kvr::vcalendar {

// Byte semantics: every byte is one character, so raw 8-bit text matches
// the negated classes like any other character. A pattern error is returned
// by the expression, never printed.
inline RE2::Options ByteRegexOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// Between the standard's views and the ones the expressions take and give.
inline re2::StringPiece Piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }
inline std::string_view View(re2::StringPiece p) { return std::string_view(p.data(), p.size()); }

}  // namespace kvr::vcalendar
