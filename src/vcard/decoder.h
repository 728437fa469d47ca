// Reads vCard 3.0 text (RFC 2425/2426 line syntax with the relaxations
// below) into Cards, one card per Decode call.
//
// Line syntax accepted: [group "."] name *(";" param) ":" value, with
// parameters name "=" value *("," value); a parameter value may be a
// double-quoted string with C-style escapes; values are unescaped (\\ \n \,
// only; every other backslash sequence is kept as written). Lines fold with
// one leading space or tab. A parameter name without "=" is dropped when a
// ";" follows it; when ":" follows it (the vCard 2.1 form, TEL;HOME:1) it
// is read as values of TYPE (split at "," like any parameter value), so a
// 2.1 card reads without failing.
//
// A line that starts with a blank (an empty line continued by a line with
// two leading blanks) has no valid name and is skipped like any line that
// does not parse. Lines that do not parse are skipped silently; card-level faults end the
// read with their error text.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "vcard/card.h"

namespace kvr::vcard {

// Whether `e` is the end of the input (kind ErrorKind::kEndOfInput, message
// "EOF").
inline bool IsEndOfInput(const Error& e) { return e.kind == ErrorKind::kEndOfInput; }

// The card-level error texts.
inline constexpr std::string_view kErrNoBegin = "vcard: no BEGIN field found";
inline constexpr std::string_view kErrInvalidBegin = "vcard: invalid BEGIN value";
inline constexpr std::string_view kErrInvalidEnd = "vcard: invalid END value";
inline constexpr std::string_view kErrNoEnd = "vcard: no END field found";
// The line-level error texts (never returned by Decode).
inline constexpr std::string_view kErrInvalidKey = "vcard: invalid property key";
inline constexpr std::string_view kErrMalformedParams = "vcard: malformed parameters";
inline constexpr std::string_view kErrMalformedQuoted = "vcard: malformed quoted parameter value";
inline constexpr std::string_view kErrInvalidEscape = "vcard: invalid escape in quoted parameter value";

// The name and field of one parsed content line.
struct ParsedLine {
  std::string name;
  FieldPtr field;
};

// Parses one unfolded content line. Exposed for tests and fuzzing.
Result<ParsedLine> ParseLine(std::string_view line);

// Unescapes a property or parameter value: "\\" -> "\", "\n" -> LF,
// "\," -> ","; everything else is copied unchanged.
std::string UnescapeValue(std::string_view v);

class Decoder {
 public:
  // Reads from `input`, which must outlive the decoder. An in-memory reader
  // never fails, so the only errors are the card-level ones and EOF.
  explicit Decoder(std::string_view input) : in_(input) {}
  // The decoder borrows its input: a temporary string would dangle.
  explicit Decoder(std::string&&) = delete;

  // Reads the next card. End of input before any BEGIN gives the error
  // "EOF" (kind ErrorKind::kEndOfInput). Reading stops after the first END line.
  Result<Card> Decode();

 private:
  // Reads the next logical line into `line` (unfolded); false at the end of
  // input. `line` points into the input, or into `buf_` when it was folded
  // (line_in_buf_); the parser may then take `buf_` for the line's value.
  bool ReadLine(std::string_view& line);

  std::string_view in_;
  size_t pos_ = 0;
  std::string buf_;
  bool line_in_buf_ = false;
};

}  // namespace kvr::vcard
