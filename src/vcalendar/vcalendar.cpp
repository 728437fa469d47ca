#include "vcalendar/vcalendar.h"

#include <re2/re2.h>

#include "common/text.h"
#include "logger/logger.h"
#include "vcalendar/byte_regex.h"
#include "vcalendar/line_syntax.h"

namespace kvr::vcalendar {

namespace {

// A quoted method parameter in a Content-Type header value.
const RE2& MethodRe() {
  static const RE2 re("[;\\s]method\\s*=\\s*\"([^\"]*)\"", ByteRegexOptions());
  return re;
}

re2::StringPiece Piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }
std::string_view View(re2::StringPiece p) { return std::string_view(p.data(), p.size()); }

}  // namespace

// ---- Field ----

Param* Field::GetParam(std::string_view paramName) {
  for (Param& p : Params) {
    if (p.Name == paramName) return &p;
  }
  return nullptr;
}

const Param* Field::GetParam(std::string_view paramName) const {
  for (const Param& p : Params) {
    if (p.Name == paramName) return &p;
  }
  return nullptr;
}

void Field::SetParam(std::string_view paramName, std::string_view newParamValue) {
  if (GetParam(paramName)) return;
  Params.push_back(Param{std::string(paramName), std::string(newParamValue)});
}

void Field::DeleteParam(std::string_view paramName) {
  for (auto it = Params.begin(); it != Params.end(); ++it) {
    if (it->Name == paramName) {
      Params.erase(it);
      return;
    }
  }
}

std::ostream& operator<<(std::ostream& os, const Field& f) { return os << "Field{" << EncodeLine(f) << "}"; }

// ---- lines ----

Result<FieldPtr> ParseLine(std::string_view line) {
  auto f = std::make_shared<Field>();
  switch (scanLine(line, *f)) {
    case LineFault::kNone:
      return f;
    case LineFault::kLine:
      logger::Error("Unparseable %s\n", std::string(line));
      return Fail("Unparseable " + std::string(line) + "\n");
    case LineFault::kParams:
      break;
  }
  logger::Error("Unparseable params/value in %s\n", std::string(line));
  return Fail("Unparseable params/value in " + std::string(line) + "\n");
}

void AppendEncodedLine(std::string& out, const Field& line) {
  out += line.Tag;
  for (const Param& p : line.Params) {
    out += ';';
    out += p.Name;
    out += '=';
    out += p.Value;
  }
  out += ':';
  out += line.Value;
}

std::string EncodeLine(const Field& line) {
  std::string out;
  AppendEncodedLine(out, line);
  return out;
}

VCalendar NewVCalendar(std::string_view str) {
  VCalendar cal;
  str = common::Trim(str, "\r\n\t ");
  std::string logical;
  size_t start = 0;
  for (;;) {
    size_t pos = str.find("\r\n", start);
    bool last = pos == std::string_view::npos;
    logical.append(str.substr(start, last ? std::string_view::npos : pos - start));
    size_t next = last ? str.size() : pos + 2;
    if (!last && next < str.size() && (str[next] == ' ' || str[next] == '\t')) {
      // A fold (RFC 5545, 3.1): the line break and the one blank after it go,
      // every other byte on both sides of it stays.
      start = next + 1;
      continue;
    }
    // Spaces, CRs and LFs around the whole logical line go; tabs stay.
    std::string_view line = common::Trim(logical, " \r\n");
    if (Result<FieldPtr> f = ParseLine(line)) {
      cal.Lines.push_back(std::move(*f));
    } else {
      // The error line reaches the console too, outside the daemon.
      logger::Error("Failed to parse line: %s", std::string(line));
    }
    logical.clear();
    if (last) break;
    start = next;
  }
  return cal;
}

// ---- VCalendar ----

std::string VCalendar::String() const {
  std::string out;
  size_t size = 0;
  for (const FieldPtr& l : Lines) size += l->Tag.size() + l->Value.size() + 8 * (l->Params.size() + 1);
  out.reserve(size);
  for (size_t i = 0; i < Lines.size(); ++i) {
    if (i) out += "\r\n";
    AppendEncodedLine(out, *Lines[i]);
  }
  return out;
}

int VCalendar::TagExists(std::string_view tag, std::string_view value) const {
  for (size_t i = 0; i < Lines.size(); ++i) {
    if (Lines[i]->Tag == tag && (value.empty() || Lines[i]->Value == value)) return static_cast<int>(i);
  }
  return -1;
}

void VCalendar::AddTag(std::string_view tag, std::string_view value, std::vector<Param> params,
                       int position) {
  if (position < 0) return;
  auto f = std::make_shared<Field>();
  f->Tag = tag;
  f->Value = value;
  f->Params = std::move(params);
  size_t at = std::min(static_cast<size_t>(position) + 1, Lines.size());
  Lines.insert(Lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(f));
}

void VCalendar::DetectTagMethod(std::string_view contentTypeString) {
  if (TagExists("METHOD", "") >= 0) return;
  std::string method = "PUBLISH";
  re2::StringPiece m;
  if (RE2::PartialMatch(Piece(contentTypeString), MethodRe(), &m)) method.assign(View(m));
  AddTag("METHOD", method, {}, TagExists("BEGIN", "VCALENDAR"));
}

// ---- recurrence rules ----

RRulePartList SplitParamValue(std::string_view str) {
  RRulePartList out;
  size_t start = 0;
  for (;;) {
    size_t semi = str.find(';', start);
    std::string_view piece =
        str.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.find('=', eq + 1) == std::string_view::npos) {
      out.push_back(RRulePart{std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1))});
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return out;
}

std::string RRulePartList::getRulePart(std::string_view rulePartName) const {
  for (const RRulePart& p : *this) {
    if (p.RRulePartName == rulePartName) return p.RRulePartValue;
  }
  return "";
}

void RRulePartList::setRulePart(std::string_view rpName, std::string_view newrpValue) {
  bool found = false;
  for (RRulePart& p : *this) {
    if (p.RRulePartName == rpName) {
      p.RRulePartValue = newrpValue;
      found = true;
    }
  }
  if (!found) push_back(RRulePart{std::string(rpName), std::string(newrpValue)});
}

std::string RRulePartList::JoinParamValue() const {
  std::string out;
  for (const RRulePart& p : *this) {
    if (p.RRulePartName.empty()) continue;
    if (!out.empty()) out += ';';
    out += p.RRulePartName;
    out += '=';
    out += p.RRulePartValue;
  }
  return out;
}

}  // namespace kvr::vcalendar
