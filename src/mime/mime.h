// MIME readers shared by the decoder and the converters: the RFC 5322
// header reader and date parser, the RFC 2045 media-type parser and the
// RFC 2046 multipart reader. They work on borrowed bytes and never do I/O.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "mime/message.h"

namespace kvr::mime {

// A parsed header block and where the body starts.
struct ParsedHeader {
  HeaderMap header;
  std::size_t body_offset = 0;  // first byte after the empty line
};

// Reads the header block at the start of `data`:
//  - lines end with CR LF or LF; the first empty line ends the header;
//  - a line beginning with space or tab continues the previous field; the
//    pieces, each trimmed of surrounding white space, are joined by one
//    space;
//  - the name is the text before the first colon without trailing spaces,
//    stored canonically; the value is the rest trimmed of spaces and tabs;
//  - a field with an empty name is skipped;
//  - a line without a colon, a first line beginning with white space, or the
//    end of data before the empty line is an error.
Result<ParsedHeader> ReadHeader(std::string_view data);

// An RFC 2045 media type: type "/" subtype lower-cased, parameter names
// lower-cased, quoted values unquoted.
struct MediaType {
  std::string type;  // e.g. "multipart/alternative" (or "text" without subtype)
  std::map<std::string, std::string> params;

  // The value of parameter `name` (lower-case), or "" when absent.
  std::string Param(std::string_view name) const;
  friend bool operator==(const MediaType&, const MediaType&) = default;
};

// Parses a Content-Type value. Errors: empty value, a slash without a
// subtype, text after the subtype, a malformed parameter, a repeated
// parameter name. Accepted: a type without slash and subtype, a trailing
// semicolon.
Result<MediaType> ParseMediaType(std::string_view value);

// Parses an RFC 5322 date-time: optional day name and comma, day (1-2
// digits), month name, year (4 or 2 digits; 00-49 -> 20xx, 50-99 -> 19xx),
// hh:mm with optional :ss, and a zone: a numeric offset, an alphabetic
// abbreviation (UT, GMT, Z and the US zones have their RFC 5322 offsets,
// others count as +0000), or a numeric offset followed by a parenthesised
// comment. Names are matched without regard to case. Returns nothing when
// the value does not parse.
std::optional<DateTime> ParseDate(std::string_view value);

}  // namespace kvr::mime
