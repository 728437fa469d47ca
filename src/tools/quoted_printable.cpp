// Quoted-printable encoder and decoder with the exact line rules the
// converters depend on (see tools.h), and the lenient decoding of vCard 2.1
// values built on top of them.
#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/hex.h"
#include "tools/tools.h"

namespace kvr::tools {
namespace {

// Longest output line, soft line break "=" included, CR LF excluded.
constexpr std::size_t kMaxLine = 76;

// Writes encoded output and tracks the length of the current line.
class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}

  void Literal(char c) {
    if (line_ == kMaxLine - 1) SoftBreak();
    out_.push_back(c);
    ++line_;
  }

  void Triplet(unsigned char b) {
    if (line_ + 3 > kMaxLine - 1) SoftBreak();
    out_.push_back('=');
    common::AppendHex(out_, b, common::HexCase::kUpper);
    line_ += 3;
  }

  void LineBreak() {
    EncodeTrailingBlank();
    out_.append("\r\n");
    line_ = 0;
  }

  void Finish() { EncodeTrailingBlank(); }

 private:
  void SoftBreak() {
    out_.append("=\r\n");
    line_ = 0;
  }

  // A space or tab may not end a line: it would be lost by decoders that
  // strip trailing white space. Literal blanks are the only characters of a
  // line that can be one, so checking the last output byte suffices.
  void EncodeTrailingBlank() {
    if (line_ == 0) return;
    char last = out_.back();
    if (last != ' ' && last != '\t') return;
    out_.pop_back();
    --line_;
    Triplet(static_cast<unsigned char>(last));
  }

  std::string& out_;
  std::size_t line_ = 0;
};

bool IsLiteral(unsigned char b) { return (b >= '!' && b <= '~' && b != '=') || b == ' ' || b == '\t'; }

bool IsLineEndBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Decodes the bytes of one line (trailing white space and soft break already
// removed). Returns the failure, if any; `out` then holds what came before.
std::optional<Error> DecodeLine(std::string_view line, std::string& out) {
  std::size_t i = 0;
  while (i < line.size()) {
    // Copy the run of plain printable bytes in one go.
    std::size_t run = i;
    while (run < line.size()) {
      unsigned char b = static_cast<unsigned char>(line[run]);
      if (b == '=' || ((b < ' ' || b > '~') && b != '\t' && b != '\r')) break;
      ++run;
    }
    out.append(line.substr(i, run - i));
    i = run;
    if (i == line.size()) break;
    unsigned char b = static_cast<unsigned char>(line[i]);
    if (b != '=') {
      return Error{fmt::format("quoted-printable: invalid unescaped byte 0x{:02x} in body", b)};
    }
    if (i + 2 < line.size()) {
      int hi = common::HexValue(line[i + 1]);
      int lo = common::HexValue(line[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 3;
        continue;
      }
    }
    if (i + 1 == line.size()) {
      return Error{"quoted-printable: \"=\" at the end of a soft-broken line"};
    }
    if (line[i + 1] == '\r') {
      return Error{"quoted-printable: invalid escape sequence \"=\" before CR"};
    }
    // An "=" that starts no escape sequence stands for itself.
    out.push_back('=');
    ++i;
  }
  return std::nullopt;
}

}  // namespace

std::string AsQuotedPrintable(std::string_view b) {
  std::string out;
  out.reserve(b.size() + b.size() / 8 + 8);
  Encoder enc(out);
  for (std::size_t i = 0; i < b.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    if (c == '\r') {
      if (i + 1 < b.size() && b[i + 1] == '\n') ++i;
      enc.LineBreak();
    } else if (c == '\n') {
      enc.LineBreak();
    } else if (IsLiteral(c)) {
      enc.Literal(static_cast<char>(c));
    } else {
      enc.Triplet(c);
    }
  }
  enc.Finish();
  return out;
}

Result<std::string> DecodeQuotedPrintable(std::string_view in, std::string* decoded) {
  std::string out;
  out.reserve(in.size());
  auto fail = [&](Error e) -> Result<std::string> {
    if (decoded != nullptr) *decoded = std::move(out);
    return std::unexpected(std::move(e));
  };
  std::size_t pos = 0;
  while (pos < in.size()) {
    std::size_t lf = in.find('\n', pos);
    std::size_t end = lf == std::string_view::npos ? in.size() : lf + 1;
    std::string_view whole = in.substr(pos, end - pos);
    pos = end;

    std::size_t keep = whole.size();
    while (keep > 0 && IsLineEndBlank(whole[keep - 1])) --keep;
    std::string_view line = whole.substr(0, keep);
    std::string_view ending;
    std::optional<Error> soft_break_error;
    if (line.ends_with('=')) {
      std::string_view dropped = whole.substr(keep);
      line.remove_suffix(1);
      bool at_line_end = dropped.starts_with('\n') || dropped.starts_with("\r\n");
      // An "=" that is the input's last byte is a soft break too, unless it
      // is all its line holds.
      bool at_input_end = dropped.empty() && !line.empty();
      if (!at_line_end && !at_input_end) {
        soft_break_error = Error{"quoted-printable: invalid bytes after soft line break \"=\""};
      }
    } else if (whole.ends_with("\r\n")) {
      ending = "\r\n";
    } else if (whole.ends_with('\n')) {
      ending = "\n";
    }
    if (auto err = DecodeLine(line, out)) return fail(std::move(*err));
    out.append(ending);
    if (soft_break_error) return fail(std::move(*soft_break_error));
  }
  return out;
}

namespace {

// The character that stands for "=" while the text goes through the encoder:
// one the text does not hold, so that every occurrence in the encoded text
// is an "=" of the input.
std::optional<char> EscapeCharacter(std::string_view text) {
  auto free = [text](char c) { return text.find(c) == std::string_view::npos; };
  for (char c : {'%', '^', '#', '@'}) {
    if (free(c)) return c;
  }
  // Any other printable character that the encoder writes as it is and never
  // writes on its own: not "=" and not a hex digit of the triplets.
  for (char c = '!'; c <= '~'; ++c) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    if (c != '=' && !hex && free(c)) return c;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> DecodeBadQP(std::string_view bad_qp, bool escape_lf) {
  std::optional<char> found = EscapeCharacter(bad_qp);
  if (!found) return Fail("Failed to find a suitable escape character");
  const char escape = *found;

  // Hide the escape sequences from the encoder so that only the raw bytes,
  // trailing blanks and long lines get encoded, then bring them back.
  std::string hidden(bad_qp);
  std::replace(hidden.begin(), hidden.end(), '=', escape);
  std::string encoded = AsQuotedPrintable(hidden);
  std::replace(encoded.begin(), encoded.end(), escape, '=');

  std::string text;
  if (auto decoded = DecodeQuotedPrintable(encoded, &text)) text = std::move(*decoded);
  if (!escape_lf) return text;

  std::string escaped;
  escaped.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') {
      escaped.append("\\n");
    } else {
      escaped.push_back(c);
    }
  }
  return escaped;
}

}  // namespace kvr::tools
