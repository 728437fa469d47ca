/*
 * Turns a byte stream into parsed IMAP responses in two stages. Feed buffers the bytes, FindEnd
 * locates the end of a response by following line ends and literal sizes, and only then does Next
 * run the recursive-descent Parser over that complete slice. Large or unwanted literals leave the
 * buffer early: a short marker takes their place, and queues shared with the parser hold their
 * bytes or sizes in marker order. ParseResponse and ParseValues run the same parser without these
 * queues, on text that is already complete.
 */
#include "imap/reader.h"

#include "common/hex.h"
#include "common/text.h"

#include <cctype>
#include <cstring>
#include <exception>
#include <limits>

namespace kvr::imap {
namespace {

constexpr ErrorKind kProtocolError = ErrorKind::kProtocol;

// Shows the input that follows a parse error, printable and short.
std::string Excerpt(std::string_view s, std::size_t p) {
  std::string out;
  // The limit is tested before each input byte, so an escape begun under 40 characters is finished
  // and the result can run slightly over.
  for (std::size_t i = p; i < s.size() && out.size() < 40; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      common::AppendHex(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  if (p >= s.size()) out = "end of input";
  return out;
}

// Bytes that may appear in an atom as this reader accepts it (printable
// ASCII except blank, parentheses, double quote and closing bracket).
// 0: ends an atom; 1: atom byte; 2: '[' (opens a section inside an atom).
struct AtomTable {
  unsigned char ok[256] = {};
  constexpr AtomTable() {
    for (int c = 0x21; c < 0x7f; ++c) ok[c] = c != '(' && c != ')' && c != '"' && c != ']';
    // The separate value stops the fast loop in ParseAtomLike at a bracket, while IsAtomChar still
    // accepts it as part of a token.
    ok[static_cast<unsigned char>('[')] = 2;
  }
};
constexpr AtomTable kAtom;

inline bool IsAtomChar(unsigned char c) { return kAtom.ok[c] != 0; }

// A cursor over one complete response. Each function follows one rule of
// the RFC 3501 response grammar and moves the cursor past what it read.
class Parser {
 public:
  // `stashed` and `dropped`, when given, hold the literals a reader took out
  // of line, in the order of their markers "{@}" and "{!}" in `s`.
  Parser(std::string_view s, const ReaderLimits& limits, std::deque<std::string>* stashed = nullptr,
         std::deque<std::uint64_t>* dropped = nullptr)
      : s_(s), lim_(limits), stashed_(stashed), dropped_(dropped) {}

  // The first byte selects the form: "+" is a continuation, "*" is untagged, and anything else
  // must be a tag. For "* 23 EXISTS" the number becomes 23 and the label EXISTS. Status labels
  // lead to free text, others to a run of values.
  Result<Response> ParseResponse() {
    Response r;
    if (Peek() == '+') {
      ++p_;
      r.type = Response::Type::kContinuation;
      if (Peek() == ' ') ++p_;
      r.text = std::string(RestOfLine());
      if (auto e = ParseEol(); !e) return std::unexpected(e.error());
      return Finish(std::move(r));
    }
    if (Peek() == '*') {
      ++p_;
      r.type = Response::Type::kUntagged;
      if (auto e = Expect(' ', "blank after *"); !e) return std::unexpected(e.error());
      if (std::isdigit(static_cast<unsigned char>(Peek()))) {
        auto n = ParseNumber();
        if (!n) return std::unexpected(n.error());
        r.number = *n;
        if (auto e = Expect(' ', "blank after number"); !e) return std::unexpected(e.error());
      }
    } else {
      r.type = Response::Type::kTagged;
      std::size_t start = p_;
      while (p_ < s_.size() && IsAtomChar(static_cast<unsigned char>(s_[p_])) && s_[p_] != '+') ++p_;
      if (p_ == start) return Error("tag");
      r.tag = std::string(s_.substr(start, p_ - start));
      if (auto e = Expect(' ', "blank after tag"); !e) return std::unexpected(e.error());
    }
    std::size_t start = p_;
    while (p_ < s_.size() && IsAtomChar(static_cast<unsigned char>(s_[p_]))) ++p_;
    if (p_ == start) return Error("response label");
    r.label = common::Upper(s_.substr(start, p_ - start));
    if (r.IsStatus()) {
      if (auto e = ParseRespText(r); !e) return std::unexpected(e.error());
    } else {
      auto fields = ParseFields();
      if (!fields) return std::unexpected(fields.error());
      r.fields = std::move(*fields);
    }
    return Finish(std::move(r));
  }

  // Values separated by blanks up to the line end.
  Result<std::vector<Value>> ParseFields() {
    std::vector<Value> out;
    out.reserve(4);
    while (true) {
      while (Peek() == ' ') ++p_;
      if (AtEol()) break;
      // The value is built inside the vector. The reference stays valid because nested lists grow
      // their own vector, never this one.
      if (auto v = ParseValue(out.emplace_back(), 0); !v) return std::unexpected(v.error());
      if (!AtEol() && Peek() != ' ') return Error("blank or line end");
    }
    if (auto e = ParseEol(); !e) return std::unexpected(e.error());
    return out;
  }

  // Public, like Error, because ParseValues has to check for trailing input after ParseFields.
  bool AtEnd() const { return p_ >= s_.size(); }
  bool AtEolOrEnd() const { return AtEnd() || AtEol(); }
  std::unexpected<kvr::Error> Error(std::string_view expected) const {
    return kvr::Fail("expected " + std::string(expected) + ", saw: " + Excerpt(s_, p_), kProtocolError);
  }

 private:
  Result<Response> Finish(Response r) {
    // The slice must be used up completely. Bytes left over mean that FindEnd and the grammar
    // disagree about where the response ends.
    if (!AtEnd()) return Error("end of response");
    return r;
  }

  // Returns NUL at the end of input, so callers can test for a character without a bounds check. A
  // NUL in the data looks the same, hence the separate AtEnd test.
  char Peek() const { return p_ < s_.size() ? s_[p_] : '\0'; }
  bool AtEol() const { return Peek() == '\r' || Peek() == '\n'; }

  Result<void> Expect(char c, std::string_view what) {
    if (Peek() != c) return Error(what);
    ++p_;
    return {};
  }

  // Accepts a bare LF as well as CRLF, matching FindEnd, which looks for the LF alone.
  Result<void> ParseEol() {
    if (Peek() == '\r') ++p_;
    if (Peek() != '\n') return Error("line end");
    ++p_;
    return {};
  }

  std::string_view RestOfLine() {
    std::size_t start = p_;
    while (p_ < s_.size() && s_[p_] != '\r' && s_[p_] != '\n') ++p_;
    return s_.substr(start, p_ - start);
  }

  // resp-text: ["[" resp-text-code "]" SP] text
  Result<void> ParseRespText(Response& r) {
    while (Peek() == ' ') ++p_;
    if (Peek() == '[') {
      ++p_;
      std::size_t start = p_;
      while (p_ < s_.size() && IsAtomChar(static_cast<unsigned char>(s_[p_])) && s_[p_] != '[') ++p_;
      if (p_ == start) return Error("response code");
      r.code = common::Upper(s_.substr(start, p_ - start));
      if (Peek() == ' ') {
        ++p_;
        // Arguments are tokenised when they are values (CAPABILITY atoms,
        // PERMANENTFLAGS list, numbers); free text (as some codes carry) is
        // skipped up to the closing bracket.
        std::size_t args_start = p_;
        // Collected locally so that a failed attempt leaves `r.code_args` empty instead of half
        // filled.
        std::vector<Value> args;
        bool ok = true;
        while (ok && Peek() != ']') {
          while (Peek() == ' ') ++p_;
          if (Peek() == ']') break;
          if (AtEolOrEnd()) {
            ok = false;
            break;
          }
          if (!ParseValue(args.emplace_back(), 0)) {
            ok = false;
            break;
          }
          if (Peek() != ' ' && Peek() != ']') ok = false;
        }
        if (ok) {
          r.code_args = std::move(args);
        } else {
          // Rewinds to the first argument and skips it as text. In "[X (half]" the list never
          // closes, so the arguments are dropped, but the code X and the text after the bracket
          // are kept.
          p_ = args_start;
          while (p_ < s_.size() && s_[p_] != ']' && s_[p_] != '\r' && s_[p_] != '\n') ++p_;
        }
      }
      if (auto e = Expect(']', "] after response code"); !e) return e;
      if (Peek() == ' ') ++p_;
    }
    r.text = std::string(RestOfLine());
    return ParseEol();
  }

  Result<std::uint64_t> ParseNumber() {
    std::uint64_t n = 0;
    std::size_t start = p_;
    while (std::isdigit(static_cast<unsigned char>(Peek()))) {
      unsigned d = static_cast<unsigned>(s_[p_] - '0');
      // Tests before multiplying, so `n` cannot wrap. With n = 1844674407370955161, a next digit
      // of 5 gives exactly the 64-bit maximum and passes, while 6 is refused.
      if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return Error("number in range");
      n = n * 10 + d;
      ++p_;
    }
    if (p_ == start) return Error("number");
    return n;
  }

  // Each value rule fills `v` in place (no moves of parsed values).
  Result<void> ParseValue(Value& v, std::size_t depth) {
    switch (Peek()) {
      case '(':
        return ParseList(v, depth);
      case '"':
        return ParseQuoted(v);
      case '{':
        return ParseLiteral(v);
      // Flags such as \Seen arrive here too, since the backslash counts as an atom byte.
      default:
        return ParseAtomLike(v);
    }
  }

  Result<void> ParseList(Value& v, std::size_t depth) {
    // Bounds the recursion between ParseList and ParseValue, and with it the stack a response can
    // use. The outermost list has depth 0, so a limit of 64 allows 64 levels.
    if (depth >= lim_.max_depth) return Error("lists nested less deeply");
    ++p_;  // (
    v.kind = Kind::kList;
    v.list.reserve(8);
    while (true) {
      while (Peek() == ' ') ++p_;
      if (Peek() == ')') {
        ++p_;
        return {};
      }
      if (AtEolOrEnd()) return Error(")");
      if (auto e = ParseValue(v.list.emplace_back(), depth + 1); !e) return e;
      if (Peek() != ' ' && Peek() != ')') return Error("blank or )");
    }
  }

  Result<void> ParseQuoted(Value& v) {
    ++p_;  // "
    v.kind = Kind::kQuoted;
    while (true) {
      std::size_t start = p_;
      while (p_ < s_.size() && s_[p_] != '"' && s_[p_] != '\\' && s_[p_] != '\r' && s_[p_] != '\n') {
        ++p_;
      }
      // Copies a whole run between escapes at once. `"a\"b"` is appended as "a", then the escaped
      // quote, then "b".
      v.text.append(s_.data() + start, p_ - start);
      char c = Peek();
      if (c == '"') {
        ++p_;
        return {};
      }
      if (c == '\\') {
        ++p_;
        // A backslash cannot escape a line end, so a quoted string stays on one line.
        if (AtEolOrEnd()) return Error("escaped character");
        v.text += s_[p_++];
        continue;
      }
      return Error("closing quote");
    }
  }

  Result<void> ParseLiteral(Value& v) {
    ++p_;  // {
    // FindEnd replaces the digits of an out-of-line literal with one of these two characters.
    if (Peek() == '@' || Peek() == '!') return ParseOutOfLine(v);
    auto n = ParseNumber();
    if (!n) return std::unexpected(n.error());
    if (Peek() == '+') ++p_;
    if (auto e = Expect('}', "} after literal size"); !e) return e;
    if (Peek() == '\r') ++p_;
    if (Peek() != '\n') return Error("line end after literal size");
    ++p_;
    if (*n > lim_.max_literal) return Error("literal within the size limit");
    // Compares with the bytes remaining instead of adding `n` to the position, which could
    // overflow for a huge size.
    if (*n > s_.size() - p_) return Error("literal data");
    v.kind = Kind::kLiteral;
    // Taken by count alone, so line ends, quotes and brackets inside the data have no meaning
    // here.
    v.text.assign(s_.data() + p_, static_cast<std::size_t>(*n));
    p_ += static_cast<std::size_t>(*n);
    return {};
  }

  // The marker a reader left for a literal it collected apart ("{@}") or
  // dropped ("{!}").
  Result<void> ParseOutOfLine(Value& v) {
    const bool dropped = Peek() == '!';
    ++p_;
    if (auto e = Expect('}', "} after literal size"); !e) return e;
    if (Peek() == '\r') ++p_;
    if (Peek() != '\n') return Error("line end after literal size");
    ++p_;
    v.kind = Kind::kLiteral;
    if (dropped) {
      // Both queues are consumed from the front, because markers are met in the order FindEnd
      // wrote them. Without a queue, as in the free functions, a marker is an error.
      if (!dropped_ || dropped_->empty()) return Error("literal size");
      // The announced size is the only trace of a dropped literal; the text stays empty.
      v.number = dropped_->front();
      dropped_->pop_front();
      return {};
    }
    if (!stashed_ || stashed_->empty()) return Error("literal size");
    v.text = std::move(stashed_->front());
    stashed_->pop_front();
    return {};
  }

  // atom, number, NIL, or a fetch item with a section such as
  // BODY[HEADER.FIELDS (DATE)]<0>: inside brackets anything but a line end.
  Result<void> ParseAtomLike(Value& v) {
    std::size_t start = p_;
    const char* b = s_.data();
    const std::size_t n = s_.size();
    // Alternates between plain atom bytes and bracketed sections. In BODY[HEADER.FIELDS (DATE)]<0>
    // the first pass stops at "[", the section is taken with its blank and parentheses, and the
    // next pass adds "<0>".
    while (true) {
      while (p_ < n && kAtom.ok[static_cast<unsigned char>(b[p_])] == 1) ++p_;
      if (p_ >= n || b[p_] != '[') break;
      int nest = 0;
      while (p_ < n && b[p_] != '\r' && b[p_] != '\n') {
        if (b[p_] == '[') ++nest;
        // Nested brackets are counted, so only the one that balances the first ends the section.
        if (b[p_] == ']' && --nest == 0) break;
        ++p_;
      }
      if (Peek() != ']') return Error("] closing the section");
      ++p_;
    }
    bool digits = p_ > start;
    for (std::size_t i = start; i < p_ && digits; ++i) digits = b[i] >= '0' && b[i] <= '9';
    if (p_ == start) return Error("value");
    std::string_view tok = s_.substr(start, p_ - start);
    if (digits) {
      std::size_t end = p_;
      // Goes back to read the same digits through ParseNumber for its overflow check. The text is
      // kept as well, so leading zeros are not lost.
      p_ = start;
      auto n = ParseNumber();
      if (!n) return std::unexpected(n.error());
      p_ = end;
      v.kind = Kind::kNumber;
      v.number = *n;
      v.text.assign(tok);
      return {};
    }
    // Setting bit 0x20 lowers ASCII letters, so any letter case matches. A quoted "NIL" never gets
    // here and remains a string.
    if (tok.size() == 3 && (tok[0] | 0x20) == 'n' && (tok[1] | 0x20) == 'i' && (tok[2] | 0x20) == 'l') {
      v.kind = Kind::kNil;
      return {};
    }
    v.kind = Kind::kAtom;
    v.text.assign(tok);
    return {};
  }

  std::string_view s_;
  std::size_t p_ = 0;
  // Held by reference, so the limits must outlive the parser.
  const ReaderLimits& lim_;
  std::deque<std::string>* stashed_;
  std::deque<std::uint64_t>* dropped_;
};

}  // namespace

ResponseReader::ResponseReader(ReaderLimits limits) : limits_(limits) {}

void ResponseReader::Feed(std::string_view bytes) {
  // The bytes owed to an out-of-line literal come first in the stream. They go straight to its
  // string or are discarded, and only what follows them reaches `buf_`.
  if (pending_ > 0) {
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(pending_, bytes.size()));
    if (!pending_dropped_) stashed_.back().append(bytes.data(), take);
    pending_ -= take;
    bytes.remove_prefix(take);
    if (bytes.empty()) return;
  }
  // Consumed bytes are removed only when nothing else is left or at least 64 KiB has piled up,
  // which avoids shifting the buffer after each small response. All three offsets index `buf_` and
  // must move together.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ >= (std::size_t{1} << 16))) {
    buf_.erase(0, pos_);
    scan_ -= pos_;
    line_start_ -= pos_;
    pos_ = 0;
  }
  buf_.append(bytes);
}

Result<std::optional<std::size_t>> ResponseReader::FindEnd() {
  while (true) {
    if (scan_ > buf_.size()) return std::nullopt;  // literal bytes still to come
    const char* base = buf_.data();
    const void* nl = std::memchr(base + scan_, '\n', buf_.size() - scan_);
    if (!nl) {
      // Checked even without a line end, so a peer that never sends one cannot make the buffer
      // grow without bound.
      if (buf_.size() - line_start_ > limits_.max_line) {
        return kvr::Fail("response line longer than " + std::to_string(limits_.max_line) + " bytes",
                         kProtocolError);
      }
      // These bytes hold no line end, so the next call searches only what arrives later.
      scan_ = buf_.size();
      return std::nullopt;
    }
    std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
    if (lf - line_start_ > limits_.max_line) {
      return kvr::Fail("response line longer than " + std::to_string(limits_.max_line) + " bytes",
                       kProtocolError);
    }
    std::size_t e = lf;
    if (e > line_start_ && base[e - 1] == '\r') --e;
    if (e > line_start_ && base[e - 1] == '}') {
      // A literal announcement {n} or {n+} ends this line.
      std::size_t b = e - 1;
      std::size_t digits_end = b;
      if (digits_end > line_start_ && base[digits_end - 1] == '+') --digits_end;
      std::size_t d = digits_end;
      while (d > line_start_ && base[d - 1] >= '0' && base[d - 1] <= '9') --d;
      // Requires at least one digit and an opening brace on this line. For "{310}" `d` stops at
      // the 3 and the brace lies just before it; "{}" is not an announcement.
      if (d < digits_end && d > line_start_ && base[d - 1] == '{') {
        std::uint64_t n = 0;
        bool overflow = false;
        for (std::size_t i = d; i < digits_end; ++i) {
          unsigned dig = static_cast<unsigned>(base[i] - '0');
          if (n > (std::numeric_limits<std::uint64_t>::max() - dig) / 10) overflow = true;
          n = n * 10 + dig;
        }
        // A threshold of 0 turns dropping off. Dropping is decided before the size limit, so a
        // literal above `max_literal` can still be skipped, but one whose size overflowed cannot,
        // because its end is unknown.
        const bool drop = !overflow && drop_over_ > 0 && n > drop_over_;
        if (!drop && (overflow || n > limits_.max_literal)) {
          return kvr::Fail("literal of " + std::string(base + d, digits_end - d) + " bytes exceeds the limit",
                           kProtocolError);
        }
        if (drop || n >= kOutOfLineLiteral) {
          if (auto r = TakeOutOfLine(d - 1, b, lf, n, drop); !r) return std::unexpected(r.error());
          // The call has edited `buf_`, so `base` and the local offsets are stale; the loop
          // fetches them afresh.
          continue;
        }
        // Jumps over the literal so that line ends in its data are not seen. The target may lie
        // beyond the buffer, in which case the check at the top of the loop waits for more bytes.
        scan_ = lf + 1 + static_cast<std::size_t>(n);
        // The length limit starts afresh after each literal, so it covers each stretch of text and
        // not the whole response.
        line_start_ = scan_;
        continue;
      }
    }
    scan_ = line_start_ = lf + 1;
    return lf + 1;
  }
}

// Replaces the announcement buf_[open..close] by a marker and moves the
// literal's bytes received so far (the rest follow through Feed) out of
// buf_; scanning resumes after the line end at `lf`.
Result<void> ResponseReader::TakeOutOfLine(std::size_t open, std::size_t close, std::size_t lf,
                                           std::uint64_t n, bool drop) {
  const char* marker = drop ? "{!}" : "{@}";
  buf_.replace(open, close - open + 1, marker);
  // The marker is three bytes long, so the line end shifts. With {2000000} at 18 to 26 and the LF
  // at 28, the LF moves to 22 and the data starts at 23.
  lf = lf - (close - open + 1) + 3;
  std::size_t data = lf + 1;
  std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf_.size() - data));
  if (drop) {
    dropped_.push_back(n);
  } else {
    std::string& bytes = stashed_.emplace_back();
    try {
      // Reserving the full size now spares Feed repeated reallocation. A size that cannot be
      // allocated becomes a protocol error, and the empty entry is removed from the queue.
      bytes.reserve(static_cast<std::size_t>(n));
    } catch (const std::exception&) {
      stashed_.pop_back();
      return kvr::Fail("literal of " + std::to_string(n) + " bytes does not fit in memory", kProtocolError);
    }
    bytes.append(buf_, data, take);
  }
  // Closes the gap, so the text after the literal directly follows the marker's line end. If the
  // literal is incomplete, the buffer now ends there and `pending_` counts what Feed must still
  // divert.
  buf_.erase(data, take);
  pending_ = n - take;
  pending_dropped_ = drop;
  scan_ = line_start_ = data;
  return {};
}

Result<std::optional<Response>> ResponseReader::Next() {
  if (error_) return std::unexpected(*error_);
  auto end = FindEnd();
  if (!end) {
    error_ = end.error();
    return std::unexpected(*error_);
  }
  if (!*end) return std::nullopt;
  // A view into `buf_`, valid only until the next Feed; parsed values hold their own copies.
  std::string_view wire(buf_.data() + pos_, **end - pos_);
  Parser p(wire, limits_, &stashed_, &dropped_);
  auto r = p.ParseResponse();
  // Advanced even when parsing fails, though the stored error then stops any further reading.
  pos_ = **end;
  if (!r) {
    error_ = r.error();
    return std::unexpected(*error_);
  }
  return std::optional<Response>(std::move(*r));
}

Result<Response> ParseResponse(std::string_view wire, const ReaderLimits& limits) {
  Parser p(wire, limits);
  return p.ParseResponse();
}

Result<std::vector<Value>> ParseValues(std::string_view wire, const ReaderLimits& limits) {
  // Declared outside the block because `wire` may point into it until parsing ends.
  std::string with_eol;
  if (wire.empty() || wire.back() != '\n') {
    with_eol = std::string(wire) + "\r\n";
    wire = with_eol;
  }
  Parser p(wire, limits);
  auto v = p.ParseFields();
  if (!v) return v;
  // ParseFields stops at the first line end outside a literal, so a second line is reported as an
  // error and not ignored.
  if (!p.AtEnd()) return p.Error("end of input");
  return v;
}

}  // namespace kvr::imap
