#include "vcard/encoder.h"

#include <algorithm>

#include "common/text.h"

namespace kvr::vcard {

namespace {

bool IsVersion(std::string_view name) { return common::EqualFold(name, "VERSION"); }

void FormatParam(std::string& out, std::string_view name, const std::vector<std::string>& values) {
  out += name;
  out += '=';
  size_t start = out.size();
  for (const std::string& v : values) {
    // Empty values at the front leave no trace: a separator is written only
    // once something has been written for this parameter.
    if (out.size() != start) out += ',';
    AppendEscapedValue(out, v);
  }
}

// The size of `v` as AppendEscapedValue writes it.
size_t EscapedSize(std::string_view v) {
  return v.size() + static_cast<size_t>(std::count(v.begin(), v.end(), '\\')) +
         static_cast<size_t>(std::count(v.begin(), v.end(), '\n'));
}

}  // namespace

void AppendEscapedValue(std::string& out, std::string_view v) {
  // Most values hold neither byte: two memchr scans and one copy.
  if (v.find('\\') == std::string_view::npos && v.find('\n') == std::string_view::npos) {
    out.append(v);
    return;
  }
  size_t start = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c != '\\' && c != '\n') continue;
    out.append(v.substr(start, i - start));
    out += c == '\\' ? "\\\\" : "\\n";
    start = i + 1;
  }
  out.append(v.substr(start));
}

void FormatLine(std::string& out, std::string_view name, const Field& f) {
  if (!f.group.empty()) {
    out += f.group;
    out += '.';
  }
  out += name;
  if (f.params) {
    for (const auto& [pname, values] : *f.params) {
      out += ';';
      FormatParam(out, pname, values);
    }
  }
  out += ':';
  AppendEscapedValue(out, f.value);
}

Result<void> Encoder::Encode(const Card& card) {
  // Writing to a string needs no staging line.
  std::string& line = out_ ? *out_ : line_;
  auto flush = [&]() -> Result<void> {
    line += "\r\n";
    if (out_) return {};
    Result<void> r = w_(line);
    line.clear();
    return r;
  };
  if (!out_) line_.clear();
  line += "BEGIN:VCARD";
  if (Result<void> r = flush(); !r) return r;
  if (FieldPtr version = card.Get("VERSION")) {
    FormatLine(line, "VERSION", *version);
    if (Result<void> r = flush(); !r) return r;
  }
  for (const auto& [name, fields] : card.Fields()) {
    if (IsVersion(name)) continue;
    for (const FieldPtr& f : fields) {
      if (!f) continue;
      FormatLine(line, name, *f);
      if (Result<void> r = flush(); !r) return r;
    }
  }
  line += "END:VCARD";
  return flush();
}

std::string EncodeToString(const Card& card) {
  // An upper bound of the written size that is exact for the values, so a
  // card of one large value takes little more than that value once more.
  size_t size = 32;
  for (const auto& [name, fields] : card.Fields()) {
    for (const FieldPtr& f : fields) {
      if (!f) continue;
      size += name.size() + f->group.size() + EscapedSize(f->value) + 8;
      if (!f->params) continue;
      for (const auto& [pname, values] : *f->params) {
        size += pname.size() + 2;
        for (const std::string& v : values) size += EscapedSize(v) + 1;
      }
    }
  }
  std::string out;
  out.reserve(size);
  Encoder enc(out);
  (void)enc.Encode(card);  // writing to a string cannot fail
  return out;
}

}  // namespace kvr::vcard
