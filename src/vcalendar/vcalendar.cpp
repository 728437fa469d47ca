/*
 * Turns calendar text into a list of Fields and back, and offers the lookups and insertions that
 * repairs are built on. NewVCalendar unfolds the text and hands each logical line to ParseLine,
 * which leaves the grammar to ScanLine; String writes the list out through AppendEncodedLine.
 * Insertions pair TagExists, which finds an anchor line, with AddTag, which places a line behind
 * it. Recurrence rules have their own small split, edit and join cycle on a Field's value.
 */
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
  // The name must follow a semicolon or white space, so a longer name such as "x-method" is not
  // taken for it. Only the text between the quotes is captured.
  static const RE2 re("[;\\s]method\\s*=\\s*\"([^\"]*)\"", ByteRegexOptions());
  return re;
}

}  // namespace

// ---- Field ----

Param* Field::GetParam(std::string_view param_name) {
  for (Param& p : params) {
    if (p.name == param_name) return &p;
  }
  return nullptr;
}

const Param* Field::GetParam(std::string_view param_name) const {
  for (const Param& p : params) {
    if (p.name == param_name) return &p;
  }
  return nullptr;
}

void Field::SetParam(std::string_view param_name, std::string_view new_param_value) {
  // The first value wins, which is also how ScanLine gets its rule for repeated parameters: it
  // calls this for every one it reads.
  if (GetParam(param_name)) return;
  params.push_back(Param{std::string(param_name), std::string(new_param_value)});
}

void Field::DeleteParam(std::string_view param_name) {
  for (auto it = params.begin(); it != params.end(); ++it) {
    if (it->name == param_name) {
      params.erase(it);
      // The erase has invalidated the iterator, so the loop must not go on.
      return;
    }
  }
}

std::ostream& operator<<(std::ostream& os, const Field& f) { return os << "Field{" << EncodeLine(f) << "}"; }

// ---- lines ----

Result<FieldPtr> ParseLine(std::string_view line) {
  auto f = std::make_shared<Field>();
  // A failed scan may already have filled in the tag. The Field is dropped with the error, so no
  // caller sees a half-read line.
  switch (ScanLine(line, *f)) {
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
  out += line.tag;
  for (const Param& p : line.params) {
    out += ';';
    out += p.name;
    out += '=';
    out += p.value;
  }
  out += ':';
  out += line.value;
}

std::string EncodeLine(const Field& line) {
  std::string out;
  AppendEncodedLine(out, line);
  return out;
}

VCalendar NewVCalendar(std::string_view str) {
  VCalendar cal;
  // Without this, a final CRLF would yield an empty last line, which ParseLine rejects. Empty text
  // still makes one pass, which logs an error and adds no line.
  str = common::Trim(str, "\r\n\t ");
  std::string logical;
  size_t start = 0;
  for (;;) {
    size_t pos = str.find("\r\n", start);
    bool last = pos == std::string_view::npos;
    // Physical lines pile up here until one is not followed by a blank. "SUMMARY:Team", CRLF and
    // two blanks before "lunch" give "SUMMARY:Team lunch": one blank belongs to the fold, the
    // other to the text.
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
      cal.lines.push_back(std::move(*f));
    } else {
      // The error line reaches the console too, outside the daemon.
      logger::Error("Failed to parse line: %s", std::string(line));
    }
    // Cleared only now, because line is a view into this buffer and the error message above still
    // needs it.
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
  // An estimate to save reallocations. Parameter texts are not measured, only allowed for with a
  // flat amount, so the string may still grow.
  for (const FieldPtr& l : lines) size += l->tag.size() + l->value.size() + 8 * (l->params.size() + 1);
  out.reserve(size);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\r\n";
    AppendEncodedLine(out, *lines[i]);
  }
  return out;
}

// An empty value stands for "any value", so a line whose value is empty cannot be searched for
// specifically. Index 0 is a hit, so callers compare with 0 or -1 rather than test for truth.
int VCalendar::TagExists(std::string_view tag, std::string_view value) const {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i]->tag == tag && (value.empty() || lines[i]->value == value)) return static_cast<int>(i);
  }
  return -1;
}

void VCalendar::AddTag(std::string_view tag, std::string_view value, std::vector<Param> params,
                       int position) {
  // Lets callers pass a TagExists result straight in: when the anchor line is missing, nothing is
  // inserted.
  if (position < 0) return;
  auto f = std::make_shared<Field>();
  f->tag = tag;
  f->value = value;
  f->params = std::move(params);
  // A position past the end appends instead of running out of range.
  size_t at = std::min(static_cast<size_t>(position) + 1, lines.size());
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(f));
}

void VCalendar::DetectTagMethod(std::string_view content_type_string) {
  if (TagExists("METHOD", "") >= 0) return;
  std::string method = "PUBLISH";
  re2::StringPiece m;
  if (RE2::PartialMatch(Piece(content_type_string), MethodRe(), &m)) method.assign(View(m));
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
    // "FREQ=DAILY;;COUNT;X=1=2" yields only FREQ: the other pieces have no "=" or more than one.
    // An empty string yields an empty list.
    if (eq != std::string_view::npos && piece.find('=', eq + 1) == std::string_view::npos) {
      out.push_back(RRulePart{std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1))});
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return out;
}

// A missing part and one with an empty value look the same to the caller.
std::string RRulePartList::GetRulePart(std::string_view rule_part_name) const {
  for (const RRulePart& p : *this) {
    if (p.name == rule_part_name) return p.value;
  }
  return "";
}

void RRulePartList::SetRulePart(std::string_view rp_name, std::string_view newrp_value) {
  bool found = false;
  for (RRulePart& p : *this) {
    // No early exit: GetRulePart reads the first part of a name while JoinParamValue writes them
    // all, so duplicates must agree.
    if (p.name == rp_name) {
      p.value = newrp_value;
      found = true;
    }
  }
  if (!found) push_back(RRulePart{std::string(rp_name), std::string(newrp_value)});
}

std::string RRulePartList::JoinParamValue() const {
  std::string out;
  for (const RRulePart& p : *this) {
    if (p.name.empty()) continue;
    if (!out.empty()) out += ';';
    out += p.name;
    out += '=';
    out += p.value;
  }
  return out;
}

}  // namespace kvr::vcalendar
