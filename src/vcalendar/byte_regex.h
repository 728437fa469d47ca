// Options of the calendar model's regular expressions (internal).
#pragma once

#include <re2/re2.h>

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

}  // namespace kvr::vcalendar
