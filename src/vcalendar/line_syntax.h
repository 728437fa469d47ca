// The content-line grammar of the calendar model, in two forms that must
// agree byte for byte:
//
//   1. "^([^;:]+)(:|;)(.*)$" splits tag, separator and rest;
//   2. on ";" + rest, "^((?:;(?:[^=]+)=(?:(?:\"[^\"]+\")|(?:[^\":;]+)))+)(?::?(.*))"
//      takes the parameter list and the value after an optional ":";
//   3. every match of ";([^=]+)=((?:\"[^\"]+\")|(?:[^\":;]+))" in that list,
//      left to right, is one parameter (a repeated name keeps its first
//      value).
//
// MatchLine runs exactly these regular expressions (RE2, leftmost-first,
// byte semantics). ScanLine is the hand-written scanner ParseLine uses; it
// follows the same leftmost-first choices (each parameter is taken greedily
// and never given back, since the value after the list always matches) and
// is checked against MatchLine by the tests and the calendar fuzz target.
#pragma once

#include <string_view>

#include "vcalendar/vcalendar.h"

namespace kvr::vcalendar {

enum class LineFault {
  kNone,
  // Expression 1 does not match: "Unparseable %s\n".
  kLine,
  // Expression 2 does not match: "Unparseable params/value in %s\n".
  kParams,
};

// Both fill `out` (Tag, Params, Value) on success; `out` must be empty.
LineFault ScanLine(std::string_view line, Field& out);
LineFault MatchLine(std::string_view line, Field& out);

}  // namespace kvr::vcalendar
