// DecodeResponse: the single entry through which every fetched item enters
// the program. It repairs a multipart item whose closing delimiter is
// missing, splits the item into header and body or into body parts, takes
// the UID and the date, and computes the content hash.
//
// The decoder works on plain bytes: the caller passes the octets of the
// FETCH data item BODY[] (empty when the item was absent or NIL) and the
// value of the UID data item (0 when absent). It keeps no state between
// calls and may run in several migration tasks at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "mime/message.h"

namespace kvr::mime {

// What DecodeResponse gives back. On success `error` is empty and Header,
// UID, Date, Hash and either Body or Boundary and Parts are set. On failure
// `error` holds the reason and `message` is filled as far as decoding got
// (always with the UID when it had been taken; Hash stays empty):
//   "Invalid message body (zero length)"  - UID
//   header parse error                    - UID
//   "Invalid message - no headers."       - UID
//   "Invalid UID"                         - Header, Date, UID (0)
//   media-type error (logged)             - Header, Date, UID
//   multipart error (logged)              - Header, Date, UID, Boundary,
//                                           the parts read so far
//   "MD5 is not available"                - Header, Date, UID and the body
//                                           or the parts
// The returned errors are not logged here; the caller logs them.
struct Decoded {
  Message message;
  std::optional<Error> error;
};

// Where DecodeResponse writes its log lines (already formatted). The
// default sends them to the logger (trace and error level).
class DecodeLog {
 public:
  virtual ~DecodeLog() = default;
  virtual void Trace(std::string_view line) = 0;
  virtual void Error(std::string_view line) = 0;
};

// Decodes one fetched item. `body` is borrowed for the call only; the
// returned Message owns copies of what it keeps.
[[nodiscard]] Decoded DecodeResponse(std::string_view body, std::uint32_t uid);
[[nodiscard]] Decoded DecodeResponse(std::string_view body, std::uint32_t uid, DecodeLog& log);

}  // namespace kvr::mime
