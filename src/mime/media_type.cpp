// RFC 2045 media-type parser for Content-Type values.
#include <string>
#include <string_view>

#include "mime/mime.h"
#include "mime/text.h"

namespace kvr::mime {
namespace {

using common::Lower;

std::string_view TrimLeftSpace(std::string_view s) { return common::TrimLeft(s, common::kSpaces); }
std::string_view TrimSpace(std::string_view s) { return common::Trim(s, common::kSpaces); }

// RFC 2045 tspecials.
bool IsTSpecial(char c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
      return true;
    default:
      return false;
  }
}

bool IsTokenChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  // Spaces, control bytes and DEL fall outside this range, and so do bytes from 0x80 up, so a
  // token is pure ASCII.
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}

// Splits the leading token off `s`.
std::string_view ConsumeToken(std::string_view& s) {
  // An empty result signals that no token was there; `s` is then unchanged.
  std::size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A parameter value: a token or a quoted string (quoted pairs unescaped).
// Returns false when there is neither.
bool ConsumeValue(std::string_view& s, std::string& value) {
  if (s.empty()) return false;
  if (s.front() != '"') {
    std::string_view token = ConsumeToken(s);
    value.assign(token);
    return !token.empty();
  }
  // ParseMediaType passes the same buffer for each parameter, so the previous value must go before
  // characters are appended.
  value.clear();
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      // Drops both quotes and the text between them: in "a b"; x the closing quote is at i = 4, so
      // five characters go and ; x remains.
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\r' || c == '\n') return false;
    // Stepping over the backslash here keeps an escaped quote from ending the value: "a\"b" yields
    // a"b.
    if (c == '\\' && i + 1 < s.size()) c = s[++i];
    value.push_back(c);
  }
  return false;  // no closing quote
}

}  // namespace

// Names are stored lower-cased, so `name` must be given in lower case. An absent parameter and an
// empty quoted one both give "".
std::string MediaType::Param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

Result<MediaType> ParseMediaType(std::string_view value) {
  std::size_t semi = value.find(';');
  std::string_view base = value.substr(0, semi == std::string_view::npos ? value.size() : semi);
  MediaType out;
  out.type = Lower(TrimSpace(base));

  // A type without a slash, such as "text", is accepted; an empty value fails.
  std::string_view rest = out.type;
  if (ConsumeToken(rest).empty()) return Fail("mime: no media type");
  if (!rest.empty()) {
    if (rest.front() != '/') return Fail("mime: expected slash after first token");
    rest.remove_prefix(1);
    if (ConsumeToken(rest).empty()) return Fail("mime: expected token after slash");
    if (!rest.empty()) return Fail("mime: unexpected content after media subtype");
  }

  // `base` is still untrimmed, so its size is the offset of the semicolon: 10 in "text/plain;
  // charset=utf-8".
  std::string_view params = value.substr(base.size());
  std::string param_value;
  while (true) {
    params = TrimLeftSpace(params);
    if (params.empty()) break;
    // Parsing advances a copy, so that on failure `params` still starts at the semicolon and a
    // trailing one can be recognised.
    std::string_view cursor = params;
    bool ok = cursor.front() == ';';
    std::string name;
    if (ok) {
      cursor = TrimLeftSpace(cursor.substr(1));
      name = Lower(ConsumeToken(cursor));
      cursor = TrimLeftSpace(cursor);
      ok = !name.empty() && !cursor.empty() && cursor.front() == '=';
    }
    if (ok) {
      cursor = TrimLeftSpace(cursor.substr(1));
      ok = ConsumeValue(cursor, param_value);
    }
    if (!ok) {
      if (TrimSpace(params) == ";") break;  // a trailing semicolon is harmless
      return Fail("mime: invalid media parameter");
    }
    // Names are already lower-cased, so "A=1; a=2" counts as a duplicate.
    if (!out.params.emplace(std::move(name), param_value).second) {
      return Fail("mime: duplicate parameter name");
    }
    params = cursor;
  }
  return out;
}

}  // namespace kvr::mime
