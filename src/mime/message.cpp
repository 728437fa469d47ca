// Message model: the header map, serialisation, the content hash, the
// source-reference header and new boundaries.
#include "mime/message.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/hex.h"
#include "common/text.h"

namespace kvr::mime {
namespace {

constexpr std::string_view kCrLf = "\r\n";

// RFC 7230 tchar.
bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

// Writes the body as GetBody defines it, piece by piece, to `sink`, so that
// the hash can be computed without building the bytes first.
template <class Sink>
void WriteBody(const Message& m, Sink&& sink) {
  // The choice depends on the parts alone; a boundary set on a message without parts has no
  // effect.
  if (m.parts.empty()) {
    sink(std::string_view(m.body));
    return;
  }
  std::vector<const HeaderMap::Field*> fields;
  bool first = true;
  for (const Message& part : m.parts) {
    // The line break before a later delimiter is written here and not after the part body, so the
    // last part ends with its own last byte.
    if (!first) sink(kCrLf);
    first = false;
    sink("--");
    sink(std::string_view(m.boundary));
    sink(kCrLf);
    fields.clear();
    // Pointers are sorted instead of the fields, which leaves the const message untouched and
    // copies no strings. Names are unique within a map, so the sorted order is fully determined
    // and the hash does not depend on the order in which a part listed differently named fields.
    for (const auto& f : part.header) fields.push_back(&f);
    // std::string compares as unsigned bytes: ascending byte order.
    std::sort(fields.begin(), fields.end(),
              [](const HeaderMap::Field* a, const HeaderMap::Field* b) { return a->name < b->name; });
    for (const HeaderMap::Field* f : fields) {
      // Each value gets its own line, in stored order, whereas GetHeader writes just the first
      // value of a name.
      for (const std::string& v : f->values) {
        sink(std::string_view(f->name));
        sink(": ");
        sink(std::string_view(v));
        sink(kCrLf);
      }
    }
    // This empty line is written even for a part without fields; it separates the header from the
    // body.
    sink(kCrLf);
    sink(std::string_view(part.body));
  }
}

// Counts by running the real writer, so the size cannot drift from the bytes that WriteBody
// produces.
std::size_t BodySize(const Message& m) {
  std::size_t n = 0;
  WriteBody(m, [&n](std::string_view s) { n += s.size(); });
  return n;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Control bytes and bytes from 0x7f up come out as hex escapes, so a line feed prints as \x0a and
// a value cannot split a log line.
void PrintQuoted(std::ostream& os, std::string_view s) {
  os << '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      os << '\\' << c;
    } else if (c >= 0x20 && c < 0x7f) {
      os << c;
    } else {
      os << fmt::format("\\x{:02x}", c);
    }
  }
  os << '"';
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!IsToken(name)) return out;
  bool upper = true;
  for (char& c : out) {
    c = upper ? common::UpperChar(c) : common::LowerChar(c);
    upper = c == '-';
  }
  return out;
}

// Stored names are canonical. Two token names have the same canonical form
// exactly when they are equal ignoring ASCII case, and a non-token name is
// stored as given, so small maps are searched without allocating.
std::size_t HeaderMap::IndexOf(std::string_view name) const {
  // `index_` is either empty, below kIndexFrom names, or holds every name in `fields_`. Add and
  // Del keep it so, which is why a miss in a filled index is final and needs no linear search.
  if (!index_.empty()) {
    auto it = index_.find(CanonicalHeaderKey(name));
    return it == index_.end() ? std::string_view::npos : it->second;
  }
  bool token = IsToken(name);
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (token ? common::EqualFold(fields_[i].name, name) : fields_[i].name == name) return i;
  }
  return std::string_view::npos;
}

// Rebuilds from nothing because positions change when a field is erased. Below kIndexFrom the
// index stays empty, which switches IndexOf back to the linear search.
void HeaderMap::Reindex() {
  index_.clear();
  if (fields_.size() < kIndexFrom) return;
  for (std::size_t i = 0; i < fields_.size(); ++i) index_.emplace(fields_[i].name, i);
}

std::string HeaderMap::Get(std::string_view name) const {
  std::size_t i = IndexOf(name);
  return i == std::string_view::npos || fields_[i].values.empty() ? std::string() : fields_[i].values.front();
}

// The pointer leads into `fields_`, so do not keep it across an Add or Del on this map.
const std::vector<std::string>* HeaderMap::Values(std::string_view name) const {
  std::size_t i = IndexOf(name);
  return i == std::string_view::npos ? nullptr : &fields_[i].values;
}

bool HeaderMap::Has(std::string_view name) const { return IndexOf(name) != std::string_view::npos; }

void HeaderMap::Add(std::string_view name, std::string value) {
  std::size_t i = IndexOf(name);
  if (i != std::string_view::npos) {
    fields_[i].values.push_back(std::move(value));
    return;
  }
  fields_.push_back(Field{CanonicalHeaderKey(name), {std::move(value)}});
  if (!index_.empty()) {
    // The new field sits at the end, so earlier positions remain valid and one entry is enough.
    // The first build happens below, when the 16th name arrives.
    index_.emplace(fields_.back().name, fields_.size() - 1);
  } else if (fields_.size() == kIndexFrom) {
    Reindex();
  }
}

void HeaderMap::Del(std::string_view name) {
  std::size_t i = IndexOf(name);
  if (i == std::string_view::npos) return;
  fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(i));
  // Erasing moves later fields down by one, so their indexed positions are stale until the
  // rebuild.
  if (!index_.empty()) Reindex();
}

bool operator==(const HeaderMap& a, const HeaderMap& b) {
  // Names are unique in each map, so with equal sizes it is enough to find every field of `a` in
  // `b`.
  if (a.size() != b.size()) return false;
  for (const auto& f : a) {
    const std::vector<std::string>* values = b.Values(f.name);
    if (values == nullptr || *values != f.values) return false;
  }
  return true;
}

std::ostream& operator<<(std::ostream& os, const HeaderMap& h) {
  os << '{';
  bool first = true;
  for (const auto& f : h) {
    if (!first) os << ", ";
    first = false;
    os << f.name << ": [";
    for (std::size_t i = 0; i < f.values.size(); ++i) {
      if (i > 0) os << ", ";
      PrintQuoted(os, f.values[i]);
    }
    os << ']';
  }
  return os << '}';
}

std::string DateTime::InternalDate() const {
  using namespace std::chrono;
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  sys_seconds local = utc + seconds(offset);
  // Rounding down, not towards zero, keeps the time of day non-negative before 1970: one second
  // before the epoch gives 31 December 1969, 23:59:59.
  sys_days day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss<seconds> tod{local - day};
  int off = offset / 60;
  // The sign is taken before `off` is made positive, since hours and minutes are printed as
  // separate numbers: -12600 seconds is -210 minutes and prints as -0330.
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{:02}-{}-{:04} {:02}:{:02}:{:02} {}{:02}{:02}", static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count(), sign, off / 60,
                     off % 60);
}

std::ostream& operator<<(std::ostream& os, const DateTime& d) { return os << d.InternalDate(); }

std::string Message::GetHeader() const {
  std::string out;
  bool first = true;
  for (const auto& f : header) {
    if (!first) out.append(kCrLf);
    first = false;
    out.append(f.name).append(": ");
    if (!f.values.empty()) out.append(f.values.front());
  }
  return out;
}

std::string Message::GetBody() const {
  if (parts.empty()) return body;
  std::string out;
  out.reserve(BodySize(*this));
  WriteBody(*this, [&out](std::string_view s) { out.append(s); });
  return out;
}

void Message::WriteMessage(const std::function<void(std::string_view)>& sink) const {
  sink(GetHeader());
  // The first CR LF ends the last header line, which GetHeader leaves open; the second is the
  // empty line before the body.
  sink("\r\n\r\n");
  WriteBody(*this, sink);
  // The closing delimiter is written here and not in WriteBody, which keeps it out of GetBody and
  // so out of the hash.
  if (!parts.empty()) {
    sink("\r\n--");
    sink(boundary);
    sink("--\r\n");
  }
}

std::size_t Message::MessageSize() const {
  // The 8 covers CR LF, two hyphens, two more hyphens and CR LF around the boundary: 77 bytes for
  // a boundary of 69. It must change together with WriteMessage, as must the 4 below for the
  // separator.
  std::size_t closing = parts.empty() ? 0 : boundary.size() + 8;
  return GetHeader().size() + 4 + BodySize(*this) + closing;
}

std::string Message::GetMessage() const {
  std::string out;
  out.reserve(MessageSize());
  WriteMessage([&out](std::string_view s) { out.append(s); });
  return out;
}

void Message::AddZykHeader() {
  // Add appends to existing values and GetHeader writes the first one, so without this removal an
  // older reference would be sent in place of the new one.
  header.Del(kSourceRefHeader);
  header.Add(kSourceRefHeader, fmt::format("OUID-{} HASH-{}", uid, hash));
}

// Changes the message: the reference field moves to the end of the header. Calling it again with
// the same UID and hash gives the same bytes. A MessageSize taken beforehand may not match the
// result.
std::string Message::Get() {
  AddZykHeader();
  return GetMessage();
}

Result<std::string> Message::CalculateHash() const {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
  WriteBody(*this, [&](std::string_view s) {
    // After a failure the remaining pieces are skipped and `ok` stays false. Empty pieces add
    // nothing to the digest; a wholly empty body still gets a hash, that of zero bytes.
    if (ok && !s.empty()) ok = EVP_DigestUpdate(ctx.get(), s.data(), s.size()) == 1;
  });
  ok = ok && EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) == 1;
  // MD5 is built into every OpenSSL 3 provider set this program can load,
  // so no test makes it fail; the caller reports the item as not decoded.
  if (!ok) return Fail("MD5 is not available", ErrorKind::kNotSupported);
  // `len` is 16 for MD5, so just that much of the larger buffer is turned into 32 digits.
  return common::Hex(digest.data(), len);
}

std::ostream& operator<<(std::ostream& os, const Message& m) {
  os << "Message{UID: " << m.uid << ", Hash: ";
  PrintQuoted(os, m.hash);
  os << ", Date: " << m.date << ", Boundary: ";
  PrintQuoted(os, m.boundary);
  os << ", Header: " << m.header << ", Body: " << m.body.size() << " bytes, Parts: [";
  for (std::size_t i = 0; i < m.parts.size(); ++i) {
    if (i > 0) os << ", ";
    os << "{Header: " << m.parts[i].header << ", Body: " << m.parts[i].body.size() << " bytes}";
  }
  return os << "]}";
}

Result<std::string> GenerateBoundary() {
  std::array<unsigned char, 30> random{};
  // RAND_bytes reports success with 1 alone; 0 and -1 are both failures.
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return Fail("Failed to read random bytes for a boundary");
  }
  // The 30 bytes give 60 digits, of which 49 are kept. With 10 characters on either side that
  // makes 69, within the limit of 70 that MIME sets for a boundary.
  return "===zykora=" + common::Hex(random.data(), random.size()).substr(0, 49) + "=zykora===";
}

}  // namespace kvr::mime
