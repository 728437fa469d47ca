#include "vcalendar/line_syntax.h"

#include <re2/re2.h>

#include <string>

#include "vcalendar/byte_regex.h"

namespace kvr::vcalendar {

namespace {

const RE2& LineRe() {
  static const RE2 re("^([^;:]+)(:|;)(.*)$", ByteRegexOptions());
  return re;
}
const RE2& ParamsValueRe() {
  static const RE2 re("^((?:;(?:[^=]+)=(?:(?:\"[^\"]+\")|(?:[^\":;]+)))+)(?::?(.*))", ByteRegexOptions());
  return re;
}
const RE2& ParamRe() {
  static const RE2 re(";([^=]+)=((?:\"[^\"]+\")|(?:[^\":;]+))", ByteRegexOptions());
  return re;
}

}  // namespace

LineFault MatchLine(std::string_view line, Field& out) {
  re2::StringPiece tag, sep, rest;
  if (!RE2::PartialMatch(Piece(line), LineRe(), &tag, &sep, &rest)) return LineFault::kLine;
  out.tag.assign(View(tag));
  if (sep[0] == ':') {
    out.value.assign(View(rest));
    return LineFault::kNone;
  }
  // Built by appending: `";" + std::string(...)` makes GCC 12 at -O3 warn
  // about an overlapping memcpy inside the string insertion (-Wrestrict).
  std::string with_sep;
  with_sep.reserve(rest.size() + 1);
  with_sep += ';';
  with_sep.append(rest.data(), rest.size());
  re2::StringPiece params, value;
  if (!RE2::PartialMatch(with_sep, ParamsValueRe(), &params, &value)) return LineFault::kParams;
  out.value.assign(View(value));
  re2::StringPiece name, pvalue;
  while (RE2::FindAndConsume(&params, ParamRe(), &name, &pvalue)) out.SetParam(View(name), View(pvalue));
  return LineFault::kNone;
}

LineFault ScanLine(std::string_view line, Field& out) {
  // 1: the tag runs to the first ":" or ";" and is not empty; after it "."
  // and "$" admit no LF.
  size_t sep = 0;
  while (sep < line.size() && line[sep] != ';' && line[sep] != ':') ++sep;
  if (sep == line.size()) sep = std::string_view::npos;
  if (sep == std::string_view::npos || sep == 0) return LineFault::kLine;
  if (line.find('\n', sep + 1) != std::string_view::npos) return LineFault::kLine;
  out.tag.assign(line.substr(0, sep));
  if (line[sep] == ':') {
    out.value.assign(line.substr(sep + 1));
    return LineFault::kNone;
  }

  // 2 and 3 on the text from the ";" on (the ";" + rest of expression 2).
  std::string_view s = line.substr(sep);
  size_t pos = 0;
  bool any = false;
  while (pos < s.size() && s[pos] == ';') {
    // [^=]+ then "=": the name is everything up to the next "=", at least
    // one byte (it may hold ";", ":" and quotes).
    size_t eq = s.find('=', pos + 1);
    if (eq == std::string_view::npos || eq == pos + 1) break;
    size_t v = eq + 1;
    size_t end;
    if (v < s.size() && s[v] == '"') {
      // "\"[^\"]+\"": a quoted text of at least one byte, quotes kept.
      size_t close = s.find('"', v + 1);
      if (close == std::string_view::npos || close == v + 1) break;
      end = close + 1;
    } else {
      // "[^\":;]+": the longest run without quote, colon or semicolon.
      end = v;
      while (end < s.size() && s[end] != '"' && s[end] != ':' && s[end] != ';') ++end;
      if (end == v) break;
    }
    out.SetParam(s.substr(pos + 1, eq - pos - 1), s.substr(v, end - v));
    any = true;
    pos = end;
  }
  if (!any) return LineFault::kParams;
  if (pos < s.size() && s[pos] == ':') ++pos;
  out.value.assign(s.substr(pos));
  return LineFault::kNone;
}

}  // namespace kvr::vcalendar
