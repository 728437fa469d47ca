#include "parsers/vcard_steps.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "common/text.h"
#include "logger/logger.h"
#include "mime/mime.h"
#include "vcard/decoder.h"
#include "vcard/encoder.h"
#include "vcard/version_converter.h"

namespace kvr::parsers {

namespace {

// Replaces every `from` in `s` by `to`, which is not longer, in place: a
// large value is rewritten without a second buffer. The write position
// never passes the read position, so each piece is copied forward over
// bytes already read.
void ReplaceShorter(std::string& s, std::string_view from, std::string_view to) {
  size_t r = s.find(from);
  if (from.empty() || r == std::string::npos) return;
  size_t w = r;
  while (r != std::string::npos) {
    w = static_cast<size_t>(std::copy(to.begin(), to.end(), s.begin() + w) - s.begin());
    r += from.size();
    const size_t next = s.find(from, r);
    const auto end = next == std::string::npos ? s.end() : s.begin() + next;
    w = static_cast<size_t>(std::copy(s.begin() + r, end, s.begin() + w) - s.begin());
    r = next;
  }
  s.resize(w);
}

constexpr std::string_view kLogUnparsableDate = "Unparsable date: %s; will leave as is in target";
constexpr std::string_view kLogPhoto = "\r\n[%s] PHOTO: %s";

bool OnlyBlanks(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; });
}

Result<vcard::Card> ReadCard(std::string_view text) {
  vcard::Decoder decoder(text);
  auto card = decoder.Decode();
  if (!card) return std::unexpected(card.error());
  return card;
}

void RemoveBlankNames(vcard::Card& card) {
  auto& fields = card.Fields();
  for (auto it = fields.begin(); it != fields.end();) {
    it = OnlyBlanks(it->first) ? fields.erase(it) : std::next(it);
  }
}

// Reads exactly `n` digits at `s[pos]`.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// One digit, or two when a second digit follows.
bool ShortNumber(std::string_view s, size_t& pos, int& out) {
  if (!Digits(s, pos, 1, out)) return false;
  ++pos;
  int second;
  if (Digits(s, pos, 1, second)) {
    out = out * 10 + second;
    ++pos;
  }
  return true;
}

bool ValidDate(int year, int month, int day) {
  if (month < 1 || month > 12 || day < 1) return false;
  return std::chrono::year_month_day{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                                     std::chrono::day{unsigned(day)}}
      .ok();
}

bool ParseCompactDate(std::string_view s, int& y, int& m, int& d) {
  return s.size() == 8 && Digits(s, 0, 4, y) && Digits(s, 4, 2, m) && Digits(s, 6, 2, d) &&
         ValidDate(y, m, d);
}

bool ParseHyphenDate(std::string_view s, int& y, int& m, int& d) {
  size_t pos = 4;
  if (!Digits(s, 0, 4, y) || pos >= s.size() || s[pos++] != '-') return false;
  if (!ShortNumber(s, pos, m) || pos >= s.size() || s[pos++] != '-') return false;
  if (!ShortNumber(s, pos, d) || pos != s.size()) return false;
  return ValidDate(y, m, d);
}

// When the card has `from`, `to` holds the very same fields afterwards.
void CopyList(vcard::Card& card, std::string_view from, std::string_view to) {
  auto& fields = card.Fields();
  auto it = fields.find(from);
  if (it == fields.end()) return;
  fields.insert_or_assign(std::string(to), it->second);
}

vcard::FieldList* List(vcard::Card& card, std::string_view name) {
  auto& fields = card.Fields();
  auto it = fields.find(name);
  return it == fields.end() ? nullptr : &it->second;
}

// Removes the first TYPE value that is exactly `value`.
void RemoveFirstType(vcard::Params& params, std::string_view value) {
  auto it = params.find("TYPE");
  if (it == params.end()) return;
  auto& types = it->second;
  auto pos = std::find(types.begin(), types.end(), value);
  if (pos != types.end()) types.erase(pos);
}

// The claim bookkeeping shared by the e-mail and phone type rules. The
// unclaimed names are kept in their listed order, which is also the order in
// which they are handed out.
class TypeClaims {
 public:
  explicit TypeClaims(std::vector<std::string_view> names) : unclaimed_(std::move(names)) {}

  bool Unclaimed(std::string_view name) const {
    return std::find(unclaimed_.begin(), unclaimed_.end(), name) != unclaimed_.end();
  }

  // Claims every unclaimed name the field has; remembers an untyped field.
  void Claim(const vcard::FieldPtr& field) {
    bool claimed = false;
    for (auto it = unclaimed_.begin(); it != unclaimed_.end();) {
      if (field->HasType(*it)) {
        it = unclaimed_.erase(it);
        claimed = true;
      } else {
        ++it;
      }
    }
    if (!claimed) untyped_.push_back(field);
  }

  // Gives the k-th unclaimed name to the k-th untyped field.
  void HandOut() {
    for (size_t k = 0; k < untyped_.size() && k < unclaimed_.size(); ++k) {
      untyped_[k]->ParamsRef().Add("TYPE", std::string(unclaimed_[k]));
    }
  }

 private:
  std::vector<std::string_view> unclaimed_;
  std::vector<vcard::FieldPtr> untyped_;
};

void EmailTypes(vcard::Card& card, ContactSource source) {
  auto* list = List(card, "EMAIL");
  if (!list) return;
  TypeClaims claims({"PREF", "WORK", "HOME"});
  for (const auto& field : *list) {
    auto& params = field->ParamsRef();
    if (source == ContactSource::kKerio) params.erase("CN");
    if (params.HasType("PREF")) {
      if (claims.Unclaimed("PREF")) {
        params.Set("TYPE", "PREF");
      } else {
        RemoveFirstType(params, "PREF");
      }
    }
    claims.Claim(field);
  }
  claims.HandOut();
}

void PhoneTypes(vcard::Card& card) {
  auto* list = List(card, "TEL");
  if (!list) return;
  TypeClaims claims({"CELL", "HOME", "WORK"});
  for (const auto& field : *list) {
    auto& params = field->ParamsRef();
    if (params.HasType("FAX")) {
      // Fax numbers are work numbers and take no part in claiming.
      if (!params.HasType("WORK")) params.Add("TYPE", "WORK");
      continue;
    }
    if (params.HasType("PREF")) RemoveFirstType(params, "PREF");
    if (!params.HasType("VOICE")) params.Add("TYPE", "VOICE");
    claims.Claim(field);
  }
  claims.HandOut();
}

void Birthdays(vcard::Card& card) {
  auto* list = List(card, "BDAY");
  if (!list) return;
  for (const auto& field : *list) {
    if (field->value.empty()) continue;
    field->value = Base64Encode(ConvertDate(field->value));
    field->ParamsRef().Set("ENCODING", "B");
  }
}

void NameFixups(vcard::Card& card) {
  for (std::string_view name : {"N", "FN"}) {
    auto* list = List(card, name);
    if (!list) continue;
    for (const auto& field : *list) {
      ReplaceShorter(field->value, "';'", ";");
      ReplaceShorter(field->value, "\\t", "\t");
    }
  }
}

void KerioNotes(vcard::Card& card) {
  auto* list = List(card, "NOTE");
  if (!list) return;
  for (const auto& field : *list) {
    field->ParamsRef().Set("ENCODING", "B");
    ReplaceShorter(field->value, "\\t", "\t");
    field->value = Base64Encode(field->value);
  }
}

void CommunigateNotes(vcard::Card& card) {
  auto* list = List(card, "NOTE");
  if (!list || list->empty()) return;
  vcard::FieldPtr first = list->front();
  if (first->value.find("\\N") == std::string::npos) return;
  // The plain text is needed only until its Base64 form exists.
  std::string text = std::move(first->value);
  ReplaceShorter(text, "\\N", "\n");
  first->value = Base64Encode(text);
  first->ParamsRef().Set("ENCODING", "B");
  card.Set("NOTE", first);
}

bool IsBase64(std::string_view s) {
  const size_t data = s.find_last_not_of('=');
  if (data == std::string_view::npos || s.size() - data - 1 > 2) return false;
  return std::all_of(s.begin(), s.begin() + data + 1, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

// The Base64 text of a PHOTO that holds the picture itself: a value encoded
// "b" (3.0) or "BASE64" (2.1), or a data: URI in Base64. The blanks and line
// breaks of a folded 2.1 value are dropped. Empty for a link to a picture
// kept elsewhere and for a value that is not Base64. The text is made from
// the field's value in place (the field is dropped afterwards), so a large
// picture is not held twice.
std::string TakeInlinePicture(vcard::Field& photo) {
  const std::string encoding = common::Lower(photo.Param("ENCODING"));
  const std::string type = common::Lower(photo.Param("VALUE"));
  size_t start = 0;
  if (encoding == "b" || encoding == "base64") {
    if (!type.empty() && type != "binary") return {};
  } else if (std::string_view value = photo.value; common::Lower(value.substr(0, 5)) == "data:") {
    const size_t comma = value.find(',');
    if (comma == std::string_view::npos || !common::Lower(value.substr(0, comma)).ends_with(";base64"))
      return {};
    start = comma + 1;
  } else {
    return {};
  }
  std::string picture = std::move(photo.value);
  const auto kept = std::remove_if(picture.begin() + static_cast<std::ptrdiff_t>(start), picture.end(),
                                   [](char c) { return common::kSpaces.find(c) != std::string_view::npos; });
  picture.erase(kept, picture.end());
  picture.erase(0, start);
  if (!IsBase64(picture)) return {};
  return picture;
}

std::string FormatField(const vcard::Field& field) {
  std::ostringstream os;
  os << field;
  return os.str();
}

std::string RevisionNow(std::chrono::system_clock::time_point now) {
  return vcard::FormatRevision(std::chrono::floor<std::chrono::seconds>(now));
}

}  // namespace

Result<vcard::Card> DecodeVCard(std::string_view card_str) {
  auto card = ReadCard(card_str);
  if (!card) return card;
  if (common::Trim(card->Value("VERSION"), " \r\n").starts_with("2.")) {
    Result<std::string> converted = vcard::ConvertV2ToV3(card_str);
    if (!converted) return std::unexpected(converted.error());
    card = ReadCard(*converted);
    if (!card) return card;
  }
  RemoveBlankNames(*card);
  return card;
}

namespace {

// Walks the parts until `match` accepts one; a part whose Content-Type does
// not parse (an absent one included) ends the walk without a match.
template <class Match>
int FindPart(const std::vector<mime::Message>& parts, Match match) {
  for (size_t i = 0; i < parts.size(); ++i) {
    auto type = mime::ParseMediaType(parts[i].header.Get("Content-Type"));
    if (!type) return -1;
    if (match(type->type, parts[i])) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

int GetVCardBodyIndex(const std::vector<mime::Message>& parts) {
  return FindPart(
      parts, [](const std::string& type, const mime::Message&) { return type.starts_with("text/vcard"); });
}

int GetVCardImageIndex(const std::vector<mime::Message>& parts) {
  return FindPart(parts, [](const std::string& type, const mime::Message& part) {
    return type.starts_with("application/octet-stream") &&
           part.header.Get("Content-Disposition").starts_with("attachment");
  });
}

int GetVCalendarBodyIndex(const std::vector<mime::Message>& parts) {
  return FindPart(
      parts, [](const std::string& type, const mime::Message&) { return type.starts_with("text/calendar"); });
}

Result<std::string> EncodeVCard(const vcard::Card& card) {
  // Written straight into one buffer sized from the card: a card of a large
  // photo or note is neither staged line by line nor grown by doubling.
  return vcard::EncodeToString(card);
}

std::string ConvertDate(std::string_view date) {
  int y = 0, m = 0, d = 0;
  if (ParseCompactDate(date, y, m, d) || ParseHyphenDate(date, y, m, d)) {
    return fmt::format("{:04d}-{:02d}-{:02d}T00:00:00.000Z", y, m, d);
  }
  logger::Info(kLogUnparsableDate, date);
  return std::string(date);
}

std::string ApplyContactRules(vcard::Card& card, ContactSource source, std::string_view user,
                              std::chrono::system_clock::time_point now) {
  const bool kerio = source == ContactSource::kKerio;
  if (kerio) CopyList(card, "TITLE", "ROLE");
  CopyList(card, "X-ASSISTANT", "AGENT");
  CopyList(card, "X-MANAGER", "X-ZYK_MANAGER");
  CopyList(card, "ICQ", "X-ZYK_ICQ_ID");
  Birthdays(card);
  if (kerio) {
    NameFixups(card);
    KerioNotes(card);
  }
  EmailTypes(card, source);
  PhoneTypes(card);

  // The picture is taken out of the field, which goes with every PHOTO.
  std::string picture;
  if (auto photo = card.Get("PHOTO"); photo && kerio) {
    picture = TakeInlinePicture(*photo);
  } else if (photo) {
    if (logger::TraceEnabled()) logger::Trace(kLogPhoto, user, FormatField(*photo));
    picture = std::move(photo->value);
  }
  card.Fields().erase("PHOTO");

  card.SetValue("REV", RevisionNow(now));
  if (!kerio) CommunigateNotes(card);
  return picture;
}

std::string Base64Encode(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v =
        uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint32_t(uint8_t(in[i + 2]));
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace kvr::parsers
