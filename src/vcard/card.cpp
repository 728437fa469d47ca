/*
 * Works out answers from a card's shared map of property lists and writes edits back into it.
 * Reads go through a lookup that yields a list or null, then take the first field, the preferred
 * one or the whole list. Structured values such as N, ADR, GENDER and CATEGORIES are stored as one
 * joined text, split on each read and joined again on each write, so no parsed copy has to be kept
 * in step. REV text goes through a strict formatter and parser pair that works in UTC.
 */
#include "vcard/card.h"

#include <charconv>
#include <cstdio>

#include "common/text.h"

namespace kvr::vcard {

namespace {

using common::EqualFold;

// Splits at every `sep`; an empty text gives one empty piece.
std::vector<std::string> Split(std::string_view s, char sep) {
  // n separators give n + 1 pieces, so "a;;b;" becomes "a", "", "b", "". Callers rely on this to
  // find components by position.
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Undoes Split for a list with at least one piece. An empty list gives "", which Split reads back
// as one empty piece.
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Reads a decimal integer the way PREF values are meant: an optional sign
// and digits, nothing else. Anything else (or overflow) is no preference.
int PrefScore(std::string_view v) {
  // std::from_chars accepts a leading "-" but no "+", so the plus is taken off by hand. "+-5" has
  // to be refused here, since the rest would read as -5.
  bool plus = !v.empty() && v.front() == '+';
  if (plus) v.remove_prefix(1);
  if (v.empty() || (plus && v.front() == '-')) return 0;
  int n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops without an error at the first byte that is no digit, so the end pointer is
  // checked too: "1x" scores 0, not 1.
  if (ec != std::errc() || p != v.data() + v.size()) return 0;
  return n;
}

// The result points into the map and stays valid while that entry exists, even if other names are
// added.
const FieldList* Find(const Card::Map& m, std::string_view k) {
  auto it = m.find(k);
  return it == m.end() ? nullptr : &it->second;
}

// Joins the members with ";" into the referenced field, creating it when
// absent, and returns it.
FieldPtr Recompose(FieldPtr& field, const std::vector<std::string>& parts) {
  // An existing field is changed in place: it keeps its parameters and group, and everyone who
  // holds the pointer sees the new value.
  if (!field) field = NewField("");
  field->value = Join(parts, ";");
  return field;
}

}  // namespace

// ---- Params ----

std::string Params::Get(std::string_view k) const {
  auto it = find(k);
  // A name can be present without values: a line that ends right after "NAME=" is decoded that
  // way.
  if (it == end() || it->second.empty()) return "";
  return it->second.front();
}

void Params::Add(std::string_view k, std::string v) {
  auto it = find(k);
  if (it == end()) it = emplace(std::string(k), std::vector<std::string>{}).first;
  it->second.push_back(std::move(v));
}

void Params::Set(std::string_view k, std::string v) {
  auto it = find(k);
  if (it == end()) it = emplace(std::string(k), std::vector<std::string>{}).first;
  it->second.assign(1, std::move(v));
}

std::vector<std::string> Params::Types() const {
  std::vector<std::string> out;
  auto it = find(std::string_view("TYPE"));
  if (it == end()) return out;
  out.reserve(it->second.size());
  for (const auto& t : it->second) out.push_back(common::Lower(t));
  return out;
}

bool Params::HasType(std::string_view t) const {
  auto it = find(std::string_view("TYPE"));
  if (it == end()) return false;
  for (const auto& v : it->second) {
    if (EqualFold(v, t)) return true;
  }
  return false;
}

// ---- Field ----

vcard::Params& Field::ParamsRef() {
  // Creating the map shows in comparisons: a field with an empty map is not equal to one without a
  // map.
  if (!params) params.emplace();
  return *params;
}

std::string Field::Param(std::string_view k) const { return params ? params->Get(k) : std::string(); }
bool Field::HasType(std::string_view t) const { return params && params->HasType(t); }
std::vector<std::string> Field::Types() const {
  return params ? params->Types() : std::vector<std::string>{};
}

std::ostream& operator<<(std::ostream& os, const Field& f) {
  os << "Field{Group=\"" << f.group << "\", Value=\"" << f.value << "\", Params=";
  if (!f.params) return os << "none}";
  os << "{";
  for (const auto& [name, values] : *f.params) {
    os << name << "=[";
    for (size_t i = 0; i < values.size(); ++i) os << (i ? "," : "") << '"' << values[i] << '"';
    os << "]";
  }
  return os << "}}";
}

FieldPtr NewField(std::string value) {
  auto f = std::make_shared<Field>();
  f->value = std::move(value);
  return f;
}

// ---- Card ----

Card::Card() : m_(std::make_shared<Map>()) {}

bool operator==(const Card& a, const Card& b) {
  if (a.m_ == b.m_) return true;
  if (a.m_->size() != b.m_->size()) return false;
  // Both maps are sorted by name and have the same size, so walking them in step pairs equal
  // names, and checking the end of one is enough.
  for (auto ia = a.m_->begin(), ib = b.m_->begin(); ia != a.m_->end(); ++ia, ++ib) {
    if (ia->first != ib->first || ia->second.size() != ib->second.size()) return false;
    for (size_t i = 0; i < ia->second.size(); ++i) {
      const FieldPtr& fa = ia->second[i];
      const FieldPtr& fb = ib->second[i];
      // The same object counts as equal at once; a null pointer equals only another null.
      if (fa != fb && (!fa || !fb || !(*fa == *fb))) return false;
    }
  }
  return true;
}

std::ostream& operator<<(std::ostream& os, const Card& c) {
  os << "Card{";
  for (const auto& [name, fields] : *c.m_) {
    for (const FieldPtr& f : fields) {
      os << "\n  " << name << ": ";
      if (f) {
        os << *f;
      } else {
        os << "null";
      }
    }
  }
  return os << "}";
}

FieldPtr Card::Get(std::string_view k) const {
  const FieldList* l = Find(*m_, k);
  return (l && !l->empty()) ? l->front() : nullptr;
}

// The pointer is stored as given. Preferred and Values dereference each one in the list, so it
// must not be null when they are used on this name.
void Card::Add(std::string_view k, FieldPtr f) {
  auto it = m_->find(k);
  if (it == m_->end()) it = m_->emplace(std::string(k), FieldList{}).first;
  it->second.push_back(std::move(f));
}

void Card::Set(std::string_view k, FieldPtr f) {
  auto it = m_->find(k);
  if (it == m_->end()) it = m_->emplace(std::string(k), FieldList{}).first;
  it->second.assign(1, std::move(f));
}

FieldPtr Card::Preferred(std::string_view k) const {
  const FieldList* l = Find(*m_, k);
  if (!l || l->empty()) return nullptr;
  FieldPtr best = l->front();
  // Only a score above 0 displaces the first field, and only a strictly higher one displaces the
  // best so far. Ties therefore go to the earlier field, and scores of 3, 5, 5 pick the second.
  int best_score = 0;
  for (const FieldPtr& f : *l) {
    int score = 0;
    std::string pref = f->Param("PREF");
    // A PREF that is present decides alone: if it is unreadable the score is 0, even when the
    // field also has TYPE=pref.
    if (!pref.empty()) {
      score = PrefScore(pref);
    } else if (f->HasType("pref")) {
      score = 1;
    }
    if (score > best_score) {
      best = f;
      best_score = score;
    }
  }
  return best;
}

std::string Card::Value(std::string_view k) const {
  FieldPtr f = Get(k);
  return f ? f->value : std::string();
}

void Card::AddValue(std::string_view k, std::string v) { Add(k, NewField(std::move(v))); }
void Card::SetValue(std::string_view k, std::string v) { Set(k, NewField(std::move(v))); }

std::string Card::PreferredValue(std::string_view k) const {
  FieldPtr f = Preferred(k);
  return f ? f->value : std::string();
}

std::vector<std::string> Card::Values(std::string_view k) const {
  std::vector<std::string> out;
  if (const FieldList* l = Find(*m_, k)) {
    out.reserve(l->size());
    for (const FieldPtr& f : *l) out.push_back(f->value);
  }
  return out;
}

vcard::Kind Card::Kind() const {
  std::string k = common::Lower(Value("KIND"));
  return k.empty() ? "individual" : k;
}

void Card::SetKind(const vcard::Kind& kind) { SetValue("KIND", kind); }

FieldList Card::FormattedNames() const {
  const FieldList* l = Find(*m_, "FN");
  if (!l || l->empty()) return FieldList{NewField("")};
  return *l;
}

vcard::Name NewName(const FieldPtr& field) {
  std::vector<std::string> p = Split(field ? std::string_view(field->value) : std::string_view(), ';');
  // Pads the list so that the five indexes below exist: "Doe;Jane" gives those two and three empty
  // strings. Pieces after the fifth don't reach the Name.
  p.resize(std::max<size_t>(p.size(), 5));
  return vcard::Name{field, p[0], p[1], p[2], p[3], p[4]};
}

vcard::Address NewAddress(const FieldPtr& field) {
  std::vector<std::string> p = Split(field ? std::string_view(field->value) : std::string_view(), ';');
  // Same padding as in NewName, for the seven components of an address.
  p.resize(std::max<size_t>(p.size(), 7));
  return vcard::Address{field, p[0], p[1], p[2], p[3], p[4], p[5], p[6]};
}

std::vector<vcard::Name> Card::Names() const {
  std::vector<vcard::Name> out;
  if (const FieldList* l = Find(*m_, "N")) {
    for (const FieldPtr& f : *l) out.push_back(NewName(f));
  }
  return out;
}

std::optional<vcard::Name> Card::Name() const {
  FieldPtr f = Preferred("N");
  if (!f) return std::nullopt;
  return NewName(f);
}

// The argument is not const because a null name.field is set to the new field. Add does not look
// for duplicates, so a Name that was read from this card gets its field updated and listed a
// second time.
void Card::AddName(vcard::Name& name) {
  Add("N", Recompose(name.field, {name.family_name, name.given_name, name.additional_name,
                                  name.honorific_prefix, name.honorific_suffix}));
}

vcard::Gender Card::Gender() const {
  std::string v = Value("GENDER");
  // Only the first ";" separates: "f;a;b" gives sex "F" and identity "a;b".
  size_t pos = v.find(';');
  if (pos == std::string::npos) return vcard::Gender{common::Upper(v), ""};
  return vcard::Gender{common::Upper(std::string_view(v).substr(0, pos)), v.substr(pos + 1)};
}

void Card::SetGender(const vcard::Sex& sex, const std::string& identity) {
  // Without an identity the ";" is left out; Gender reads both forms back. An empty sex with
  // identity "x" is stored as ";x".
  SetValue("GENDER", identity.empty() ? sex : sex + ";" + identity);
}

std::vector<vcard::Address> Card::Addresses() const {
  std::vector<vcard::Address> out;
  if (const FieldList* l = Find(*m_, "ADR")) {
    for (const FieldPtr& f : *l) out.push_back(NewAddress(f));
  }
  return out;
}

std::optional<vcard::Address> Card::Address() const {
  FieldPtr f = Preferred("ADR");
  if (!f) return std::nullopt;
  return NewAddress(f);
}

void Card::AddAddress(vcard::Address& a) {
  // The separators are written even for empty components, so an entirely empty address becomes
  // ";;;;;;" and positions stay fixed.
  Add("ADR", Recompose(a.field, {a.post_office_box, a.extended_address, a.street_address, a.locality,
                                 a.region, a.postal_code, a.country}));
}

std::vector<std::string> Card::Categories() const { return Split(PreferredValue("CATEGORIES"), ','); }

// Replaces every CATEGORIES field by one, whereas Categories reads only the preferred field.
void Card::SetCategories(const std::vector<std::string>& categories) {
  SetValue("CATEGORIES", Join(categories, ","));
}

Result<std::chrono::sys_seconds> Card::Revision() const {
  std::string v = Value("REV");
  if (v.empty()) return std::chrono::sys_seconds{};
  return ParseRevision(v);
}

void Card::SetRevision(std::chrono::sys_seconds t) { SetValue("REV", FormatRevision(t)); }

void Card::SetRevision(std::chrono::local_seconds t, std::chrono::seconds utc_offset) {
  // A zone east of UTC is ahead of it, so the offset is subtracted: 12:00 at +3600 seconds is
  // stored as 11:00 UTC.
  SetRevision(std::chrono::sys_seconds{t.time_since_epoch() - utc_offset});
}

std::string FormatRevision(std::chrono::sys_seconds t) {
  using namespace std::chrono;
  // floor rounds towards the past, which keeps the time of day from going negative before 1970:
  // one second before the epoch gives 1969-12-31 and 23:59:59.
  sys_days day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{t - day};
  char buf[32];
  // Years 0 to 9999 give exactly the 16 characters that ParseRevision accepts; a longer year would
  // not read back.
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

Result<std::chrono::sys_seconds> ParseRevision(std::string_view text) {
  using namespace std::chrono;
  auto fail = [&] {
    return Fail("parsing time \"" + std::string(text) + "\" as \"" + std::string(kRevisionLayout) +
                "\": cannot parse");
  };
  // The length is tested first, which makes the fixed indexes here and in num valid. The layout
  // supplies only its length and the error text; the positions are written out in the code.
  if (text.size() != kRevisionLayout.size() || text[8] != 'T' || text[15] != 'Z') return fail();
  // Takes digits only, so signs and blanks are refused, and at most four of them, so the int can't
  // overflow.
  auto num = [&](size_t pos, size_t len, int& out) {
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  // The tests stop at the first failure and return, so none of the six variables is used before
  // num has set it.
  if (!num(0, 4, y) || !num(4, 2, mo) || !num(6, 2, d) || !num(9, 2, h) || !num(11, 2, mi) || !num(13, 2, s))
    return fail();
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() checks the day against its month and leap year: 20240229 passes, 20230229 does not. Hour
  // 24 and second 60 are refused as well.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return fail();
  return sys_days{ymd} + hours{h} + minutes{mi} + seconds{s};
}

}  // namespace kvr::vcard
