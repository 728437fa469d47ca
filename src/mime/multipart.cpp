// RFC 2046 multipart body reader.
#include "mime/multipart.h"

#include <cstring>
#include <string>
#include <string_view>

#include "mime/mime.h"
#include "mime/text.h"
#include "tools/tools.h"

namespace kvr::mime {
namespace {

using common::EqualFold;
using internal::IsWsp;
using internal::Quote;

constexpr std::string_view kTransferEncoding = "Content-Transfer-Encoding";

std::string_view SkipWsp(std::string_view s) { return common::TrimLeft(s, common::kBlanks); }

// Compares the whole remainder, so text after the blanks, or data that stops without an LF, does
// not count as a line end.
bool IsLineEnd(std::string_view rest) { return rest == "\r\n" || rest == "\n"; }

class Reader {
 public:
  Reader(std::string_view body, std::string_view boundary)
      : body_(body), dash_("--" + std::string(boundary)), nl_dash_("\n" + dash_) {}

  std::optional<MultipartError> Read(std::vector<Message>& parts) {
    std::size_t pos = 0;
    // Preamble: skip lines up to the first delimiter line.
    while (true) {
      if (pos >= body_.size()) return NextPartError("multipart: data ends before the first delimiter line");
      std::string_view line = LineAt(pos);
      if (IsDelimiterLine(line)) {
        pos += line.size();
        break;
      }
      // A closing line before any delimiter line is a body with no parts: success, with `parts`
      // untouched.
      if (IsClosingLine(line)) return std::nullopt;
      pos += line.size();
    }

    while (true) {
      // ReadHeader counts body_offset from pos, so content adds pos back. When the delimiter line
      // ended the data, pos equals the size and ReadHeader gets an empty view, which is an error.
      auto header = ReadHeader(body_.substr(pos));
      if (!header) return NextPartError(header.error().message);
      std::size_t content = pos + header->body_offset;
      Message part;
      part.header = std::move(header->header);

      std::size_t end = 0;
      std::size_t next = 0;
      if (!FindPartEnd(content, end, next)) {
        return MultipartError{MultipartError::Kind::kReadPart,
                              Error{"multipart: unexpected end of data in a part"}, std::move(part)};
      }
      std::string_view bytes = body_.substr(content, end - content);
      if (EqualFold(part.header.Get(kTransferEncoding), "quoted-printable")) {
        // Deleted before decoding, so a part handed back with a decode error lacks the field too.
        part.header.Del(kTransferEncoding);
        auto decoded = tools::DecodeQuotedPrintable(bytes, &part.body);
        if (!decoded) {
          return MultipartError{MultipartError::Kind::kReadPart, decoded.error(), std::move(part)};
        }
        part.body = std::move(*decoded);
      } else {
        part.body.assign(bytes);
      }
      parts.push_back(std::move(part));

      // FindPartEnd accepts more than the two line checks do. With boundary b, the line "--b x"
      // ends the part because a space follows, yet it is neither closing nor delimiter, so Read
      // fails after that part was appended.
      std::string_view line = LineAt(next);
      if (IsClosingLine(line)) return std::nullopt;
      if (!IsDelimiterLine(line)) {
        return NextPartError("multipart: expected a delimiter line, got " + Quote(line));
      }
      pos = next + line.size();
    }
  }

 private:
  static std::optional<MultipartError> NextPartError(std::string text) {
    return MultipartError{MultipartError::Kind::kNextPart, Error{std::move(text)}, Message{}};
  }

  // The line at `pos` with its LF, or up to the end of the data.
  std::string_view LineAt(std::size_t pos) const {
    std::size_t lf = body_.find('\n', pos);
    return body_.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos + 1);
  }

  bool IsDelimiterLine(std::string_view line) const {
    return line.starts_with(dash_) && IsLineEnd(SkipWsp(line.substr(dash_.size())));
  }

  // Unlike a delimiter line, this one may end the data without a line break: with boundary b,
  // "--b--" leaves an empty rest.
  bool IsClosingLine(std::string_view line) const {
    if (!line.starts_with(dash_) || line.substr(dash_.size()).substr(0, 2) != "--") return false;
    std::string_view rest = SkipWsp(line.substr(dash_.size() + 2));
    return rest.empty() || IsLineEnd(rest);
  }

  // Whether "--" boundary at `at` can be a delimiter: it is followed by
  // white space, a line end, "--", or the end of the data.
  bool EndsPartAt(std::size_t at) const {
    std::size_t after = at + dash_.size();
    if (after >= body_.size()) return true;
    char c = body_[after];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return true;
    return c == '-' && after + 1 < body_.size() && body_[after + 1] == '-';
  }

  // Finds the end of the part content starting at `content`: `end` is where
  // the content stops (before the line break), `next` where the delimiter
  // line starts.
  bool FindPartEnd(std::size_t content, std::size_t& end, std::size_t& next) const {
    // A delimiter right after the header's empty line has its preceding LF before content, where
    // the nl_dash_ search cannot see it. Both offsets then equal content and the part body is
    // empty.
    if (body_.substr(content).starts_with(dash_) && EndsPartAt(content)) {
      end = next = content;
      return true;
    }
    std::size_t from = content;
    while (from < body_.size()) {
      const void* hit = memmem(body_.data() + from, body_.size() - from, nl_dash_.data(), nl_dash_.size());
      if (hit == nullptr) return false;
      std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(hit) - body_.data());
      // With boundary ab, a hit on "--abc" is content: the c after it fails the test and the
      // search resumes past that LF.
      if (EndsPartAt(lf + 1)) {
        // A CR before the LF belongs to the break: for "hi\r\n--b" with content 0, lf is 3, end 2
        // and next 4. The lf > content test keeps end from falling below content, which would make
        // the length end - content wrap.
        end = lf > content && body_[lf - 1] == '\r' ? lf - 1 : lf;
        next = lf + 1;
        return true;
      }
      from = lf + 1;
    }
    return false;
  }

  std::string_view body_;
  // Must stay declared before nl_dash_, whose initializer reads it; members are initialized in
  // declaration order.
  std::string dash_;
  std::string nl_dash_;
};

}  // namespace

std::optional<MultipartError> ReadMultipart(std::string_view body, std::string_view boundary,
                                            std::vector<Message>& parts) {
  return Reader(body, boundary).Read(parts);
}

}  // namespace kvr::mime
