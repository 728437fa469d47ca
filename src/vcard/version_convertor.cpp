/*
 * Turns a 2.1 card into 3.0 text in a single pass. ConvertV2ToV3 cuts the input at CR LF and
 * gathers each line with its continuations in a pending string, then hands it to recomposeLine,
 * which splits it into tag, parameters and value and writes it back with the parameters it
 * recognizes. The first line that fails to convert ends the whole conversion, and the output so
 * far is discarded.
 */
#include "vcard/version_convertor.h"

#include <map>
#include <utility>
#include <vector>

#include "tools/tools.h"
#include "vcard/card.h"

namespace kvr::vcard {

namespace {

std::string_view Trim(std::string_view s) {
  auto cut = [](char c) { return c == ' ' || c == '\r' || c == '\n'; };
  while (!s.empty() && cut(s.front())) s.remove_prefix(1);
  while (!s.empty() && cut(s.back())) s.remove_suffix(1);
  return s;
}

// Always gives at least one item, even for empty input, so the caller may read items[0] unchecked.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t pos = s.find(sep);
    if (pos == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, pos));
    s.remove_prefix(pos + sep.size());
  }
}

}  // namespace

Result<std::string> recomposeLine(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::string(line);
  std::string value(Trim(line.substr(colon + 1)));
  std::vector<std::string_view> items = Split(Trim(line.substr(0, colon)), ";");
  std::string_view tag = items[0];
  std::string upperTag = ToUpper(tag);

  if (upperTag == "VERSION" && value.starts_with("2.")) value = "3.0";

  const bool typed = upperTag == "TEL" || upperTag == "EMAIL";
  std::map<std::string, std::vector<std::string>> params;
  for (size_t i = 1; i < items.size(); ++i) {
    std::string item = ToUpper(items[i]);
    std::string name;
    // An item without exactly one "=" stays whole as the value with an empty name, which is how a
    // bare 2.1 HOME is read as a type below.
    std::string val = item;
    size_t eq = item.find('=');
    if (eq != std::string::npos && item.find('=', eq + 1) == std::string::npos) {
      name = item.substr(0, eq);
      val = item.substr(eq + 1);
    }
    if ((name.empty() || name == "TYPE") && typed) params["TYPE"].push_back(val);
    if (val == "GIF" || val == "JPEG") {
      params["TYPE"].push_back(val);
    } else if (val == "BASE64") {
      params["ENCODING"].push_back("B");
    } else if (val == "QUOTED-PRINTABLE") {
      Result<std::string> decoded = tools::DecodeBadQP(value, true);
      if (!decoded) return std::unexpected(decoded.error());
      value = std::move(*decoded);
    }
  }

  std::string out(tag);
  // The map sorts names and groups values: TEL;HOME;TYPE=VOICE:1 becomes TEL;TYPE=HOME,VOICE:1,
  // and PHOTO;JPEG;BASE64:x becomes PHOTO;ENCODING=B;TYPE=JPEG:x.
  for (const auto& [name, values] : params) {
    out += ';';
    out += name;
    out += '=';
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) out += ',';
      out += values[i];
    }
  }
  out += ':';
  out += value;
  return out;
}

Result<std::string> ConvertV2ToV3(std::string_view str) {
  std::string out;
  auto emit = [&out](std::string_view pending) -> Result<void> {
    Result<std::string> line = recomposeLine(pending);
    if (!line) return std::unexpected(line.error());
    if (!out.empty()) out += "\r\n";
    out += *line;
    return {};
  };
  std::string pending;
  bool first = true;
  size_t start = 0;
  for (;;) {
    size_t pos = str.find("\r\n", start);
    std::string_view piece = str.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    if (!piece.empty() && piece.front() == ' ') {
      // 2.1 unfolding keeps the whitespace of the fold.
      pending.append(piece);
    } else if (first) {
      pending.assign(piece);
    } else {
      // Only a piece that starts no continuation proves the pending line complete, so conversion
      // lags one line behind reading.
      if (Result<void> r = emit(pending); !r) return std::unexpected(r.error());
      pending.assign(piece);
    }
    first = false;
    if (pos == std::string_view::npos) break;
    start = pos + 2;
  }
  // Input ending in CR LF leaves an empty last piece, so the output has no closing line end.
  if (!pending.empty()) {
    if (Result<void> r = emit(pending); !r) return std::unexpected(r.error());
  }
  return out;
}

}  // namespace kvr::vcard
