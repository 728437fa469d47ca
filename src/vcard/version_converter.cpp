#include "vcard/version_converter.h"

#include <map>
#include <utility>
#include <vector>

#include "common/text.h"
#include "tools/tools.h"
#include "vcard/card.h"

namespace kvr::vcard {

namespace {

std::string_view Trim(std::string_view s) { return common::Trim(s, " \r\n"); }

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

// The parameter items of a property line: the text before its first ":",
// trimmed, split at ";" (the tag is the first item).
std::vector<std::string_view> LineItems(std::string_view line, size_t colon) {
  return Split(Trim(line.substr(0, colon)), ";");
}

// One parameter item as the conversion reads it: upper-cased, split at its
// one "=" into name and value; without exactly one "=" the name is empty and
// the value is the whole item.
std::pair<std::string, std::string> ReadItem(std::string_view raw) {
  std::string item = common::Upper(raw);
  size_t eq = item.find('=');
  if (eq != std::string::npos && item.find('=', eq + 1) == std::string::npos) {
    return {item.substr(0, eq), item.substr(eq + 1)};
  }
  return {std::string(), item};
}

bool IsQuotedPrintable(const std::vector<std::string_view>& items) {
  for (size_t i = 1; i < items.size(); ++i) {
    if (ReadItem(items[i]).second == "QUOTED-PRINTABLE") return true;
  }
  return false;
}

// Where a quoted-printable value continues on the next line: its text ends
// with a soft line break, an "=" that only blanks may follow (RFC 2045,
// 6.7; a CR there is a writer's stray line end). Returns the length of the line without that break, or npos.
size_t SoftBreakAt(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::string_view::npos;
  size_t end = line.find_last_not_of(" \t\r");
  if (end == std::string_view::npos || end <= colon || line[end] != '=') return std::string_view::npos;
  if (!IsQuotedPrintable(LineItems(line, colon))) return std::string_view::npos;
  return end;
}

// The line that ends a card is never taken for the rest of a value, even
// when a writer left a soft line break before it.
bool IsCardEnd(std::string_view piece) { return common::Upper(Trim(piece)) == "END:VCARD"; }

}  // namespace

Result<std::string> RecomposeLine(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::string(line);
  std::string value(Trim(line.substr(colon + 1)));
  std::vector<std::string_view> items = LineItems(line, colon);
  std::string_view tag = items[0];
  std::string upper_tag = common::Upper(tag);

  if (upper_tag == "VERSION" && value.starts_with("2.")) value = "3.0";

  const bool typed = upper_tag == "TEL" || upper_tag == "EMAIL";
  std::map<std::string, std::vector<std::string>> params;
  for (size_t i = 1; i < items.size(); ++i) {
    auto [name, val] = ReadItem(items[i]);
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
    Result<std::string> line = RecomposeLine(pending);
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
    std::string_view piece =
        str.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    size_t soft_break = SoftBreakAt(pending);
    if (soft_break != std::string_view::npos && !IsCardEnd(piece)) {
      // The value goes on whatever the next line starts with; the soft line
      // break goes, so the decoder gets the value as one line.
      pending.resize(soft_break);
      pending.append(piece);
    } else if (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) {
      // 2.1 unfolding keeps the whitespace of the fold.
      pending.append(piece);
    } else if (first) {
      pending.assign(piece);
    } else {
      if (Result<void> r = emit(pending); !r) return std::unexpected(r.error());
      pending.assign(piece);
    }
    first = false;
    if (pos == std::string_view::npos) break;
    start = pos + 2;
  }
  if (!pending.empty()) {
    if (Result<void> r = emit(pending); !r) return std::unexpected(r.error());
  }
  return out;
}

}  // namespace kvr::vcard
