// The in-memory form of one PIM item: a MIME message with its header, its
// body or body parts, the UID it had on the server it came from, and the
// content hash that lets a later run recognise an item it already migrated.
//
// A Message is a plain value owned by the one migration task that made it;
// nothing here takes locks. Serialisation (GetHeader, GetBody, GetMessage,
// Get) and the hash (CalculateHash) are byte-exact: the hash identifies the
// source item from run to run, so it must never change for unchanged input.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"

namespace kvr::mime {

// The canonical form of a header field name. A name made only of RFC 7230
// token characters gets its first character and every character after a
// hyphen upper-cased and all other letters lower-cased ("content-type" and
// "CONTENT-TYPE" -> "Content-Type", "MIME-Version" -> "Mime-Version"); any
// other name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Header fields: canonical name -> ordered list of values, one per
// occurrence. Every operation canonicalises the name it is given.
// Iteration visits the names in the order they were first added (a name
// deleted and added again moves to the end), so output is reproducible.
class HeaderMap {
 public:
  struct Field {
    std::string name;  // canonical
    std::vector<std::string> values;
    friend bool operator==(const Field&, const Field&) = default;
  };

  // The first value stored under `name`, or "" when there is none.
  std::string Get(std::string_view name) const;
  // All values under `name` in stored order; null when there is none.
  const std::vector<std::string>* Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Appends `value` to the values of `name`.
  void Add(std::string_view name, std::string value);
  // Removes `name` with all its values.
  void Del(std::string_view name);

  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }

  // Maps are equal when they hold the same names with the same values in
  // the same order per name; the order of the names does not count.
  friend bool operator==(const HeaderMap& a, const HeaderMap& b);
  friend std::ostream& operator<<(std::ostream& os, const HeaderMap& h);

 private:
  // Position of `name` in fields_, or npos.
  std::size_t IndexOf(std::string_view name) const;
  void Reindex();

  // Small maps (the usual case) are searched linearly; from kIndexFrom
  // names on, index_ maps each canonical name to its position so that an
  // item with a huge number of distinct fields cannot make reading it
  // quadratic.
  static constexpr std::size_t kIndexFrom = 16;
  std::vector<Field> fields_;
  std::unordered_map<std::string, std::size_t> index_;
};

// A point in time together with the zone offset it was written in (the
// APPEND internal date repeats that offset). The default value is the zero
// time, 0001-01-01 00:00:00 +0000, which stands for "no usable Date field".
struct DateTime {
  static constexpr std::chrono::sys_seconds kZero{
      std::chrono::sys_days{std::chrono::year{1} / std::chrono::January / 1}.time_since_epoch()};

  std::chrono::sys_seconds utc = kZero;
  std::int32_t offset = 0;  // seconds east of UTC

  bool IsZero() const { return utc == kZero && offset == 0; }
  // RFC 3501 date-time in the written zone: "dd-Mon-yyyy hh:mm:ss +hhmm",
  // e.g. "01-Jan-0001 00:00:00 +0000" for the zero time.
  std::string InternalDate() const;

  friend bool operator==(const DateTime&, const DateTime&) = default;
  friend std::ostream& operator<<(std::ostream& os, const DateTime& d);
};

// The header that carries the source reference on a migrated item:
// "OUID-" + UID + " HASH-" + Hash.
inline constexpr std::string_view kSourceRefHeader = "X-Zykmigrator-Sourceref";

// One PIM item. Field names follow the item model of the program.
struct Message {
  HeaderMap header;
  // The body of a single-part message, byte for byte; unused when parts is
  // not empty.
  std::string body;
  // The body parts of a multipart message, one level deep; of each part only
  // header and body are used.
  std::vector<Message> parts;
  // UID of the item on the server it was fetched from.
  std::uint32_t uid = 0;
  // Multipart boundary without the leading "--"; used when parts is not empty.
  std::string boundary;
  // 32 lower-case hex digits of MD5 over GetBody(); set once by
  // DecodeResponse, copied (never recomputed) by the converters.
  std::string hash;
  // From the "Date" field; the zero time when absent or unparseable.
  DateTime date;

  // True exactly when parts holds at least one part.
  bool IsMultipart() const { return !parts.empty(); }

  // The top-level header block: one line per name, "name: first value",
  // joined by CR LF, no CR LF after the last line; further values of a name
  // are not written. Values are written as held (no folding, no encoding).
  std::string GetHeader() const;

  // body when there are no parts. Otherwise the parts: "--" boundary CR LF
  // before the first, CR LF "--" boundary CR LF before every later one, each
  // followed by its header (names in ascending byte order, one
  // "name: value" CR LF line per value), an empty line and its Body. No
  // closing delimiter, no preamble, no epilogue.
  std::string GetBody() const;

  // GetHeader() CR LF CR LF GetBody(), followed, only when there are parts,
  // by the closing delimiter CR LF "--" Boundary "--" CR LF.
  std::string GetMessage() const;

  // Replaces every source-reference value by the single value
  // "OUID-<UID> HASH-<Hash>" (Hash as stored, not recomputed).
  void AddZykHeader();

  // The octets of GetMessage() handed to `sink` piece by piece, without
  // building them in one buffer: bodies go as views of this message; each
  // piece is valid only during the sink call. MessageSize() is their count.
  void WriteMessage(const std::function<void(std::string_view)>& sink) const;
  std::size_t MessageSize() const;

  // AddZykHeader(), then GetMessage(): the octets of the IMAP literal that
  // APPEND sends (its size is the literal's octet count).
  std::string Get();

  // MD5 of the bytes of GetBody() as 32 lower-case hex digits. Does not
  // store it. The header takes no part in it. Fails ("MD5 is not
  // available") only when OpenSSL cannot run MD5: a hash that silently came
  // out wrong would replace every migrated item.
  Result<std::string> CalculateHash() const;

  friend bool operator==(const Message&, const Message&) = default;
  // A readable rendering for logs and test failures: the header and the
  // scalar fields in full, bodies by size only.
  friend std::ostream& operator<<(std::ostream& os, const Message& m);
};

// A new multipart boundary: "===zykora=" + 49 lower-case hex digits taken
// from 30 cryptographically strong random bytes + "=zykora===" (69
// characters). Thread-safe. The "=" characters require it to be quoted in a
// Content-Type parameter. Fails ("Failed to read random bytes for a
// boundary") when the random generator cannot be seeded: a predictable
// boundary could clash with the content.
Result<std::string> GenerateBoundary();

}  // namespace kvr::mime
