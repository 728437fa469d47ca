// Server URIs: scheme://[userinfo@]host[:port][/path][?query][#fragment]
// (RFC 3986). Only the scheme, the host and the port are kept.
#include <charconv>

#include "common/hex.h"
#include "common/text.h"
#include "config/config.h"

namespace kvr::config {
namespace {

// Plain ASCII ranges do not depend on the locale and accept a negative char, for which
// std::isalpha is undefined.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Characters a host may hold unescaped (ASCII; bytes above 0x7f pass as is).
bool HostChar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

// The userinfo is checked but neither decoded nor kept, so '%' passes here as an ordinary
// character.
bool UserinfoChar(char c) {
  if (IsAlpha(c) || IsDigit(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  return std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
}

// ":<digits>" or nothing.
bool ValidOptionalPort(std::string_view port) {
  // A lone ":" passes as well, because the loop below then has nothing to look at; the port stays
  // empty and ParseURI uses the scheme's default.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"; a text whose
// first word is not a scheme has none.
Result<std::pair<std::string, std::string_view>> SplitScheme(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair<std::string, std::string_view>{"", text};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      std::string scheme = common::Lower(text.substr(0, i));
      return std::pair<std::string, std::string_view>{scheme, text.substr(i + 1)};
    }
    break;
  }
  return std::pair<std::string, std::string_view>{"", text};
}

// The host without brackets and the port digits (possibly empty).
Result<std::pair<std::string, std::string_view>> SplitHost(std::string_view host) {
  std::string_view name;
  std::string_view port;
  if (!host.empty() && host[0] == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) return Fail("invalid port after host");
    // For "[::1]:993", close is 4, so the name is "::1" and the port "993".
    name = host.substr(1, close - 1);
    port = colon_port.empty() ? colon_port : colon_port.substr(1);
  } else {
    // The last colon starts the port; earlier ones stay in the name, where HostChar allows them.
    std::size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      if (!ValidOptionalPort(host.substr(colon))) return Fail("invalid port after host");
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
    } else {
      name = host;
    }
  }
  std::string decoded;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '%') {
      // Two characters must follow the '%': "%41" becomes 4 * 16 + 1 = 65, 'A', and "%4" at the
      // end fails.
      if (i + 2 >= name.size()) return Fail("invalid URL escape");
      int hi = common::HexValue(name[i + 1]);
      int lo = common::HexValue(name[i + 2]);
      if (hi < 0 || lo < 0) return Fail("invalid URL escape");
      decoded.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      continue;
    }
    // Without the cast, a byte above 0x7f would be negative where char is signed, and would be
    // refused.
    if (static_cast<unsigned char>(c) < 0x80 && !HostChar(c)) {
      return Fail("invalid character in host name");
    }
    decoded.push_back(c);
  }
  return std::pair<std::string, std::string_view>{decoded, port};
}

// Exact comparison is enough because SplitScheme has already lower-cased the scheme.
int DefaultPort(std::string_view scheme) {
  if (scheme == "imap") return 143;
  if (scheme == "imaps") return 993;
  return 0;
}

}  // namespace

Result<URI> ParseURI(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail("invalid control character in URL");
    }
  }
  if (std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    text = text.substr(0, hash);
  }
  auto scheme = SplitScheme(text);
  if (!scheme) return std::unexpected(scheme.error());
  URI uri;
  uri.scheme = std::move(scheme->first);
  std::string_view rest = scheme->second;
  // Cut before the authority is examined, so that an '@' or ':' in the query is not taken for part
  // of it.
  if (std::size_t query = rest.find('?'); query != std::string_view::npos) {
    rest = rest.substr(0, query);
  }

  std::string_view port;
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find('/'));
    std::string_view host = authority;
    // The last '@' ends the userinfo, which may itself contain others: "a@b@host" gives "host".
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      for (char c : authority.substr(0, at)) {
        if (!UserinfoChar(c)) return Fail("invalid userinfo");
      }
      host = authority.substr(at + 1);
    }
    auto split = SplitHost(host);
    if (!split) return std::unexpected(split.error());
    uri.host = std::move(split->first);
    port = split->second;
  } else if (uri.scheme.empty()) {
    // A relative reference: "host:143" has no scheme (its first character
    // rules one out, or the colon is taken as the scheme's) and no host.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }

  uri.port = 0;
  if (!port.empty()) {
    int value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // SplitHost let only digits through, so this fails only when the number does not fit an int;
    // the port then stays 0.
    if (ec == std::errc() && end == port.data() + port.size()) uri.port = value;
  }
  // Zero means no port, so a written ":0" gets the default too; with schemes other than imap and
  // imaps it remains 0.
  if (uri.port == 0) uri.port = DefaultPort(uri.scheme);
  return uri;
}

}  // namespace kvr::config
