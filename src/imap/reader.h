// Incremental reader of IMAP server responses. Bytes go in as they arrive
// from the network; complete responses come out. It never does I/O.
//
//   ResponseReader r;
//   r.Feed(bytes);
//   while (true) {
//     auto next = r.Next();
//     if (!next) { /* protocol error: next.error().message */ }
//     if (!*next) break;          // need more bytes
//     handle(**next);
//   }
//
// Bounds: a line outside literals may hold at most `max_line` bytes; a
// literal may be of any size up to `max_literal`; lists nest at most
// `max_depth` deep. A literal of `kOutOfLineLiteral` bytes or more is
// collected apart from the line buffer, in one allocation of its announced
// size, and moved into its value: a large item is held once. With
// DropLiteralsOver(n), a literal larger than n is read and thrown away: its
// value is a literal with empty text whose `number` is the announced size.
// The first error sticks: every later Next() returns it again, and the
// connection must be dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "imap/response.h"

namespace kvr::imap {

struct ReaderLimits {
  std::size_t max_line = 1 << 20;                  // 1 MiB of non-literal text per line
  std::size_t max_literal = std::size_t{1} << 34;  // 16 GiB
  std::size_t max_depth = 64;
};

class ResponseReader {
 public:
  explicit ResponseReader(ReaderLimits limits = {});

  static constexpr std::size_t kOutOfLineLiteral = std::size_t{1} << 20;

  // Literals larger than `n` bytes are dropped as they arrive (see above).
  void DropLiteralsOver(std::uint64_t n) { drop_over_ = n; }

  // Appends received bytes.
  void Feed(std::string_view bytes);

  // The next complete response; nullopt when more bytes are needed; an
  // error when the input is not a valid response (sticky).
  Result<std::optional<Response>> Next();

  // Bytes fed but not yet consumed by a returned response.
  std::size_t Buffered() const { return buf_.size() - pos_; }

 private:
  // Finds the end of the response that starts at pos_ (after its last
  // CRLF), resuming from scan_; nullopt when incomplete.
  Result<std::optional<std::size_t>> FindEnd();
  Result<void> TakeOutOfLine(std::size_t open, std::size_t close, std::size_t lf, std::uint64_t n, bool drop);

  ReaderLimits limits_;
  std::string buf_;
  std::size_t pos_ = 0;         // start of the next response in buf_
  std::size_t scan_ = 0;        // where FindEnd resumes
  std::size_t line_start_ = 0;  // start of the line FindEnd is in
  std::optional<Error> error_;
  std::uint64_t drop_over_ = 0;  // 0: keep every literal
  // Literals taken out of buf_, in the order their markers stand in it;
  // the parser moves them into their values.
  std::deque<std::string> stashed_;
  std::deque<std::uint64_t> dropped_;  // announced sizes of dropped literals
  std::uint64_t pending_ = 0;          // bytes of the last out-of-line literal still to come
  bool pending_dropped_ = false;       // ... which are thrown away
};

// Parses one complete response (including its final CRLF) held in `wire`.
Result<Response> ParseResponse(std::string_view wire, const ReaderLimits& limits = {});

// Parses a run of values separated by blanks, up to and including a final
// CRLF (or to the end when it has none); literals are taken inline as
// {n}CRLF<n bytes>. Used for client command lines by the test server.
Result<std::vector<Value>> ParseValues(std::string_view wire, const ReaderLimits& limits = {});

}  // namespace kvr::imap
