#include "vcard/encoder.h"

namespace kvr::vcard {

namespace {

bool IsVersion(std::string_view name) { return EqualFold(name, "VERSION"); }

void formatParam(std::string& out, std::string_view name, const std::vector<std::string>& values) {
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

}  // namespace

void AppendEscapedValue(std::string& out, std::string_view v) {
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

std::string EscapeValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  AppendEscapedValue(out, v);
  return out;
}

void formatLine(std::string& out, std::string_view name, const Field& f) {
  if (!f.Group.empty()) {
    out += f.Group;
    out += '.';
  }
  out += name;
  if (f.Params) {
    for (const auto& [pname, values] : *f.Params) {
      out += ';';
      formatParam(out, pname, values);
    }
  }
  out += ':';
  AppendEscapedValue(out, f.Value);
}

Result<void> Encoder::write(std::string_view bytes) {
  if (out_) {
    out_->append(bytes);
    return {};
  }
  return w_(bytes);
}

Result<void> Encoder::Encode(const Card& card) {
  if (Result<void> r = write("BEGIN:VCARD\r\n"); !r) return r;
  const Card::Map& m = card.Fields();
  if (FieldPtr version = card.Get("VERSION")) {
    line_.clear();
    formatLine(line_, "VERSION", *version);
    line_ += "\r\n";
    if (Result<void> r = write(line_); !r) return r;
  }
  for (const auto& [name, fields] : m) {
    if (IsVersion(name)) continue;
    for (const FieldPtr& f : fields) {
      if (!f) continue;
      line_.clear();
      formatLine(line_, name, *f);
      line_ += "\r\n";
      if (Result<void> r = write(line_); !r) return r;
    }
  }
  return write("END:VCARD\r\n");
}

std::string EncodeToString(const Card& card) {
  std::string out;
  Encoder enc(out);
  (void)enc.Encode(card);  // writing to a string cannot fail
  return out;
}

}  // namespace kvr::vcard
