/*
 * Converts mailbox names between UTF-8 and the modified UTF-7 used on the wire. Encoding validates
 * one code point at a time, copies printable ASCII and collects everything else as UTF-16 units,
 * which are written as one &...- run when the next printable character or the end arrives.
 * Decoding reverses this and accepts a run only when its bits and surrogates are well formed. Both
 * directions fold INBOX to its upper-case form, and neither returns a partial name on failure.
 */
#include "imap/mutf7.h"

#include <cstdint>
#include <vector>

#include "common/text.h"

namespace kvr::imap {
namespace {

// A character's position is its 6-bit value, so this order must stay in step with DecodeChar. The
// comma stands where ordinary Base64 has a slash.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

bool IsInbox(std::string_view s) { return common::EqualFold(s, "INBOX"); }

int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

// Next code point of UTF-8 text, or -1 when the bytes are not valid UTF-8.
long NextCodePoint(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int len;
  long cp;
  if (c < 0x80) {
    ++i;
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return -1;
  }
  // The length is checked before continuation bytes are read, and `i` moves only once the whole
  // sequence has passed.
  if (i + len > s.size()) return -1;
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Smallest code point for each sequence length, which rejects overlong forms: C1 81 yields 0x41,
  // below the two-byte minimum 0x80.
  static const long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += len;
  return cp;
}

void AppendUtf8(std::string& out, long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Packs 16-bit units into 6-bit characters, high bits first. U+00E9 splits into 000000, 001110 and
// 1001, giving "&AOk-". Clearing `units` lets the caller start the next run.
void FlushBase64(std::string& out, std::vector<std::uint16_t>& units) {
  if (units.empty()) return;
  out += '&';
  std::uint32_t bits = 0;
  int nbits = 0;
  for (std::uint16_t u : units) {
    bits = (bits << 16) | u;
    nbits += 16;
    while (nbits >= 6) {
      nbits -= 6;
      out += kAlphabet[(bits >> nbits) & 0x3F];
    }
  }
  // Left-over bits are padded with zeros on the right: 1001 becomes 100100, which is "k".
  if (nbits > 0) out += kAlphabet[(bits << (6 - nbits)) & 0x3F];
  out += '-';
  units.clear();
}

}  // namespace

Result<std::string> EncodeMailbox(std::string_view utf8) {
  if (IsInbox(utf8)) return std::string("INBOX");
  std::string out;
  std::vector<std::uint16_t> units;
  std::size_t i = 0;
  while (i < utf8.size()) {
    long cp = NextCodePoint(utf8, i);
    if (cp < 0) return kvr::Fail("mailbox name is not valid UTF-8");
    if (cp >= 0x20 && cp <= 0x7E) {
      // Pending units precede this character in the name, so they must be written first.
      FlushBase64(out, units);
      if (cp == '&') {
        out += "&-";
      } else {
        out += static_cast<char>(cp);
      }
      continue;
    }
    if (cp >= 0x10000) {
      // Splits into a surrogate pair: U+1F600 leaves 0xF600, giving D83D and DE00.
      long v = cp - 0x10000;
      units.push_back(static_cast<std::uint16_t>(0xD800 | (v >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 | (v & 0x3FF)));
    } else {
      units.push_back(static_cast<std::uint16_t>(cp));
    }
  }
  FlushBase64(out, units);
  return out;
}

Result<std::string> DecodeMailbox(std::string_view s) {
  if (IsInbox(s)) return std::string("INBOX");
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c != '&') {
      // Printable ASCII stands for itself; 8-bit bytes from servers that send
      // raw UTF-8 are passed through.
      out += c;
      ++i;
      continue;
    }
    std::size_t end = s.find('-', i + 1);
    if (end == std::string_view::npos) return kvr::Fail("unterminated &-sequence in mailbox name");
    if (end == i + 1) {
      out += '&';
      i = end + 1;
      continue;
    }
    std::uint32_t bits = 0;
    int nbits = 0;
    std::vector<std::uint16_t> units;
    for (std::size_t k = i + 1; k < end; ++k) {
      int d = DecodeChar(s[k]);
      if (d < 0) return kvr::Fail("invalid character in &-sequence of mailbox name");
      bits = (bits << 6) | static_cast<std::uint32_t>(d);
      nbits += 6;
      if (nbits >= 16) {
        nbits -= 16;
        units.push_back(static_cast<std::uint16_t>((bits >> nbits) & 0xFFFF));
      }
    }
    // Fewer than six zero bits may remain. "AOk" leaves 00 and passes; "AOl" leaves 01 and fails.
    if (nbits >= 6 || (bits & ((1u << nbits) - 1)) != 0 || units.empty()) {
      return kvr::Fail("malformed &-sequence in mailbox name");
    }
    for (std::size_t k = 0; k < units.size(); ++k) {
      std::uint16_t u = units[k];
      if (u >= 0xD800 && u <= 0xDBFF) {
        if (k + 1 >= units.size() || units[k + 1] < 0xDC00 || units[k + 1] > 0xDFFF) {
          return kvr::Fail("unpaired surrogate in mailbox name");
        }
        long cp = 0x10000 + ((static_cast<long>(u) - 0xD800) << 10) + (units[k + 1] - 0xDC00);
        AppendUtf8(out, cp);
        ++k;
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        return kvr::Fail("unpaired surrogate in mailbox name");
      } else {
        AppendUtf8(out, u);
      }
    }
    i = end + 1;
  }
  // Checked again because a run can hide letters: "&AEk-nbox" decodes to "Inbox".
  if (IsInbox(out)) return std::string("INBOX");
  return out;
}

}  // namespace kvr::imap
