#include "vcard/decoder.h"

#include <cstring>

#include "common/hex.h"
#include "common/text.h"

namespace kvr::vcard {

namespace {

// Upper-cases into `out`, reusing its buffer: names are read once per line.
void AssignUpper(std::string& out, std::string_view s) {
  out.resize(s.size());
  for (size_t i = 0; i < s.size(); ++i) out[i] = common::UpperChar(s[i]);
}

// The first position of any of the bytes in `set`, or npos. A plain loop:
// string_view::find_first_of calls memchr once per byte of the text.
template <size_t N>
size_t FindAny(std::string_view s, const char (&set)[N]) {
  for (size_t i = 0; i < s.size(); ++i) {
    for (size_t k = 0; k + 1 < N; ++k) {
      if (s[i] == set[k]) return i;
    }
  }
  return std::string_view::npos;
}

std::string_view TrimLineEnd(std::string_view s) { return common::TrimRight(s, common::kLineEnd); }

// A line that starts with one of these continues the line before it.
bool IsFold(char c) { return c == ' ' || c == '\t'; }

void AppendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Reads a double-quoted string at the start of `s` (which begins with the
// opening quote), resolving C-style escapes: \a \b \f \n \r \t \v \\ \"
// \xHH (a byte), \ooo (three octal digits, a byte up to \377), \uHHHH and
// \UHHHHHHHH (a Unicode scalar value, written as UTF-8). Other bytes are
// copied as they are. On success `s` is advanced past the closing quote.
Result<std::string> ParseQuoted(std::string_view& s) {
  std::string out;
  size_t i = 1;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) break;
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x': {
        if (i + 2 > s.size()) return Fail(std::string(kErrInvalidEscape));
        int hi = common::HexValue(s[i]), lo = common::HexValue(s[i + 1]);
        if (hi < 0 || lo < 0) return Fail(std::string(kErrInvalidEscape));
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        size_t n = e == 'u' ? 4 : 8;
        if (i + n > s.size()) return Fail(std::string(kErrInvalidEscape));
        uint32_t r = 0;
        for (size_t k = 0; k < n; ++k) {
          int d = common::HexValue(s[i + k]);
          if (d < 0) return Fail(std::string(kErrInvalidEscape));
          r = r * 16 + static_cast<uint32_t>(d);
        }
        if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return Fail(std::string(kErrInvalidEscape));
        AppendUTF8(out, r);
        i += n;
        break;
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        if (i + 2 > s.size()) return Fail(std::string(kErrInvalidEscape));
        int v = e - '0';
        for (size_t k = 0; k < 2; ++k) {
          char d = s[i + k];
          if (d < '0' || d > '7') return Fail(std::string(kErrInvalidEscape));
          v = v * 8 + (d - '0');
        }
        if (v > 255) return Fail(std::string(kErrInvalidEscape));
        out += static_cast<char>(v);
        i += 2;
        break;
      }
      default:
        return Fail(std::string(kErrInvalidEscape));
    }
  }
  // No closing quote.
  return Fail(std::string(kErrMalformedQuoted));
}

// Splits the value text at every "," and appends each unescaped piece.
void AppendValues(std::vector<std::string>& values, std::string_view text) {
  for (;;) {
    size_t comma = text.find(',');
    values.push_back(UnescapeValue(text.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

// Parses the parameter values after "NAME=" at the start of `s` and appends
// them to `values`. On return `end` holds the byte that ended them (';',
// ':' or 0 for the end of the text) and `s` the text after it.
Result<void> ParseParamValues(std::string_view& s, std::vector<std::string>& values, char& end) {
  if (s.empty()) {
    end = 0;
    return {};
  }
  if (s.front() == '"') {
    Result<std::string> q = ParseQuoted(s);
    if (!q) return std::unexpected(q.error());
    if (s.empty() || (s.front() != ';' && s.front() != ':')) return Fail(std::string(kErrMalformedQuoted));
    end = s.front();
    s.remove_prefix(1);
    AppendValues(values, *q);
    return {};
  }
  size_t pos = FindAny(s, ";:");
  if (pos == std::string_view::npos) {
    AppendValues(values, s);
    s = {};
    end = 0;
    return {};
  }
  end = s[pos];
  AppendValues(values, s.substr(0, pos));
  s.remove_prefix(pos + 1);
  return {};
}

// Unescapes the value that starts at `from` in `text` and moves it to the
// front of `text`, which then holds only the value: the value of a long
// folded line is made in the buffer it was unfolded into. Unescaping only
// shrinks, so the write position never passes the read position.
void UnescapeToFront(std::string& text, size_t from) {
  size_t w = 0;
  for (size_t r = from; r < text.size(); ++r) {
    char c = text[r];
    if (c == '\\' && r + 1 < text.size()) {
      char n = text[r + 1];
      if (n == '\\' || n == ',') {
        c = n;
        ++r;
      } else if (n == 'n') {
        c = '\n';
        ++r;
      }
    }
    text[w++] = c;
  }
  text.resize(w);
}

// ParseLine; when `owned` is given, `s` views all of it and the value is
// made in that buffer and moved out of it (see UnescapeToFront); a line
// that does not parse leaves the buffer as it was.
Result<ParsedLine> ParseLineIn(std::string_view s, std::string* owned) {
  ParsedLine pl;
  pl.field = std::make_shared<Field>();
  Field& f = *pl.field;

  // Group: only when "." comes before any ";" or ":".
  size_t pos = FindAny(s, ".;:");
  if (pos != std::string_view::npos && s[pos] == '.') {
    f.group.assign(s.substr(0, pos));
    s.remove_prefix(pos + 1);
  }
  // The written line starts with the group, or with the name when there is
  // none. If that is a blank, the line would fold into the one before it
  // (possibly BEGIN:VCARD, spoiling the whole card): a continued empty line
  // ("  X:v") or a blank name after an empty group (". X:v").
  std::string_view lead = f.group.empty() ? s : std::string_view(f.group);
  if (!lead.empty() && (lead.front() == ' ' || lead.front() == '\t'))
    return Fail(std::string(kErrInvalidKey));

  // Name.
  pos = FindAny(s, ";:");
  if (pos == std::string_view::npos) return Fail(std::string(kErrInvalidKey));
  AssignUpper(pl.name, s.substr(0, pos));
  char sep = s[pos];
  s.remove_prefix(pos + 1);

  // Parameters.
  if (sep == ';') {
    std::string pname;
    while (!s.empty()) {
      pos = FindAny(s, "=;:");
      if (pos == std::string_view::npos) return Fail(std::string(kErrMalformedParams));
      char c = s[pos];
      if (c == ';') {
        // A name without "=" followed by more parameters: dropped.
        s.remove_prefix(pos + 1);
        continue;
      }
      if (c == ':') {
        // A name without "=" right before the value (TEL;HOME:1): kept as a
        // TYPE value, as vCard 2.1 means it.
        auto& params = f.ParamsRef();
        AppendValues(params.try_emplace("TYPE").first->second, s.substr(0, pos));
        s.remove_prefix(pos + 1);
        break;
      }
      AssignUpper(pname, s.substr(0, pos));
      s.remove_prefix(pos + 1);
      auto& params = f.ParamsRef();
      auto it = params.find(std::string_view(pname));
      if (it == params.end()) it = params.emplace(pname, std::vector<std::string>{}).first;
      char end = 0;
      if (Result<void> r = ParseParamValues(s, it->second, end); !r) return std::unexpected(r.error());
      if (end != ';') break;
    }
  }

  if (owned != nullptr) {
    UnescapeToFront(*owned, static_cast<size_t>(s.data() - owned->data()));
    f.value = std::move(*owned);
  } else {
    f.value = UnescapeValue(s);
  }
  return pl;
}

}  // namespace

std::string UnescapeValue(std::string_view v) {
  size_t bs = v.find('\\');
  if (bs == std::string_view::npos) return std::string(v);
  std::string out;
  out.reserve(v.size());
  out.append(v.substr(0, bs));
  for (size_t i = bs; i < v.size(); ++i) {
    char c = v[i];
    if (c == '\\' && i + 1 < v.size()) {
      char n = v[i + 1];
      if (n == '\\' || n == ',') {
        out += n;
        ++i;
        continue;
      }
      if (n == 'n') {
        out += '\n';
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

Result<ParsedLine> ParseLine(std::string_view s) { return ParseLineIn(s, nullptr); }

bool Decoder::ReadLine(std::string_view& line) {
  line_in_buf_ = false;
  if (pos_ >= in_.size()) return false;
  size_t lf = in_.find('\n', pos_);
  bool ended = lf == std::string_view::npos;
  size_t stop = ended ? in_.size() : lf + 1;
  std::string_view first = TrimLineEnd(in_.substr(pos_, stop - pos_));
  pos_ = stop;
  if (ended) {
    if (first.empty()) return false;
    line = first;
    return true;
  }
  // Unfolding: a continuation starts with one space or tab, which is
  // dropped; further leading whitespace stays in the value.
  line_in_buf_ = pos_ < in_.size() && IsFold(in_[pos_]);
  if (!line_in_buf_) {
    line = first;
    return true;
  }
  // The unfolded line is measured first and built in one allocation of its
  // size: a large folded value is not grown by doubling.
  size_t size = first.size();
  for (size_t p = pos_; p < in_.size() && IsFold(in_[p]); p = stop) {
    ++p;
    lf = in_.find('\n', p);
    stop = lf == std::string_view::npos ? in_.size() : lf + 1;
    size += TrimLineEnd(in_.substr(p, stop - p)).size();
  }
  buf_.clear();
  buf_.reserve(size);
  buf_.append(first);
  while (pos_ < in_.size() && IsFold(in_[pos_])) {
    ++pos_;
    lf = in_.find('\n', pos_);
    stop = lf == std::string_view::npos ? in_.size() : lf + 1;
    buf_.append(TrimLineEnd(in_.substr(pos_, stop - pos_)));
    pos_ = stop;
  }
  line = buf_;
  return true;
}

Result<Card> Decoder::Decode() {
  Card card;
  bool in_card = false;
  std::string_view line;
  FieldList* last = nullptr;  // the list of last_name in the card's map
  std::string last_name;
  while (ReadLine(line)) {
    // An unfolded line gives its buffer to the value: the value is not
    // copied out of it.
    Result<ParsedLine> pl = ParseLineIn(line, line_in_buf_ ? &buf_ : nullptr);
    if (!pl) continue;  // line-level faults are skipped silently
    if (!in_card) {
      if (pl->name != "BEGIN") return Fail(std::string(kErrNoBegin));
      if (!common::EqualFold(pl->field->value, "VCARD")) return Fail(std::string(kErrInvalidBegin));
      in_card = true;
      continue;
    }
    if (pl->name == "END") {
      if (!common::EqualFold(pl->field->value, "VCARD")) return Fail(std::string(kErrInvalidEnd));
      return card;
    }
    // Fields of one name usually come together (TEL, TEL, EMAIL...): skip
    // the map lookup while the name repeats.
    if (!last || last_name != pl->name) {
      Card::Map& m = card.Fields();
      auto it = m.lower_bound(pl->name);
      if (it == m.end() || it->first != pl->name) it = m.emplace_hint(it, pl->name, FieldList{});
      last = &it->second;
      last_name = pl->name;
    }
    last->push_back(std::move(pl->field));
  }
  if (in_card) return Fail(std::string(kErrNoEnd));
  return Fail("EOF", ErrorKind::kEndOfInput);
}

}  // namespace kvr::vcard
