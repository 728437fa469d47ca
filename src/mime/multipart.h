// RFC 2046 multipart body reader used by DecodeResponse (internal).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "mime/message.h"

namespace kvr::mime {

struct MultipartError {
  enum class Kind {
    kNextPart,  // no delimiter where one must be, or a part header that does not parse
    kReadPart,  // the data ends inside a part, or its quoted-printable text is invalid
  };
  Kind kind;
  Error error;
  // For kReadPart: the part being read (its header; body as far as decoded).
  Message part;
};

// Reads the parts of `body` delimited by `boundary` and appends each, with
// its Header and Body, to `parts`:
//  - everything before the first delimiter line is skipped;
//  - a delimiter line is "--" boundary at the start of a line, optionally
//    followed by spaces or tabs, then CR LF or LF; the closing delimiter line
//    is "--" boundary "--" likewise (or ending the data);
//  - a part ends before the line break (CR LF or LF) that precedes a line
//    starting with "--" boundary followed by white space, a line end, "--"
//    or the end of the data; that line must then be a delimiter line;
//  - a part whose Content-Transfer-Encoding is quoted-printable (any case)
//    loses that field and its content is decoded; other content is kept as
//    is;
//  - the closing delimiter ends the parts; what follows is ignored.
// Returns the first failure; `parts` then holds the parts read before it.
std::optional<MultipartError> ReadMultipart(std::string_view body, std::string_view boundary,
                                            std::vector<Message>& parts);

}  // namespace kvr::mime
