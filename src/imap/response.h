// The model of IMAP server responses (RFC 3501 section 7). Every value keeps
// how it was written on the wire, because callers treat an atom and a quoted
// string with the same letters differently. Values and responses compare with
// == and print themselves, so test failures show both sides.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::imap {

// How one value was written.
enum class Kind {
  kAtom,     // bare text, e.g. FETCH, \Seen, BODY[] (sections included)
  kQuoted,   // "..." ; `text` holds the content with escapes removed
  kLiteral,  // {n}CRLF<n bytes> ; `text` holds the n bytes
  kNil,      // NIL (any letter case)
  kNumber,   // a run of decimal digits; `number` holds it
  kList,     // ( ... ) ; `list` holds the elements
};

struct Value {
  Kind kind = Kind::kNil;
  std::string text;          // atom / quoted / literal bytes; digits of a number
  std::uint64_t number = 0;  // kNumber only
  std::vector<Value> list;   // kList only

  static Value Atom(std::string s) { return Value{Kind::kAtom, std::move(s), 0, {}}; }
  static Value Quoted(std::string s) { return Value{Kind::kQuoted, std::move(s), 0, {}}; }
  static Value Literal(std::string s) { return Value{Kind::kLiteral, std::move(s), 0, {}}; }
  static Value Nil() { return Value{}; }
  static Value Number(std::uint64_t n) { return Value{Kind::kNumber, std::to_string(n), n, {}}; }
  static Value List(std::vector<Value> l) { return Value{Kind::kList, {}, 0, std::move(l)}; }

  // Atom, quoted string or literal: something a caller may read as text.
  bool IsText() const { return kind == Kind::kAtom || kind == Kind::kQuoted || kind == Kind::kLiteral; }
  bool IsString() const { return kind == Kind::kQuoted || kind == Kind::kLiteral; }
  bool IsNil() const { return kind == Kind::kNil; }
  bool IsNumber() const { return kind == Kind::kNumber; }
  bool IsList() const { return kind == Kind::kList; }

  // The text as a reply field reads in this program: an atom as written, a
  // quoted string with its surrounding double quotes (content unescaped), a
  // literal's bytes, a number's digits, NIL as empty, a list as empty.
  std::string FieldText() const;

  // The value written back in wire syntax (lists with single blanks, quoted
  // strings re-escaped, literals as {n}CRLF<bytes>). Used for traces and
  // test output; literals longer than `max_literal` are shown as {n}<...>.
  std::string ToWire(std::size_t max_literal = SIZE_MAX) const;

  friend bool operator==(const Value&, const Value&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Value& v) { return os << v.ToWire(256); }
};

// One complete server response.
struct Response {
  enum class Type { kUntagged, kTagged, kContinuation };
  Type type = Type::kUntagged;

  // Tagged only: the tag as sent by the client.
  std::string tag;

  // Untagged responses that start with a number ("* 5 EXISTS", "* 3 FETCH
  // (...)") carry it here.
  std::optional<std::uint64_t> number;

  // The response label in upper case: OK, NO, BAD, BYE, PREAUTH for status
  // responses (tagged or untagged), otherwise CAPABILITY, LIST, FETCH,
  // EXISTS, SEARCH, ID, ZYKLIST, ... Empty for a continuation.
  std::string label;

  // The elements after the label, in order ("* LIST (\A) "/" x" has three:
  // the attribute list, the delimiter and the name). Empty for status
  // responses and continuations, whose text is not tokenised.
  std::vector<Value> fields;

  // Status responses: the response code between [ and ] (name upper-cased,
  // e.g. CAPABILITY, UIDVALIDITY, READ-WRITE), its arguments when they
  // tokenise (e.g. the capability atoms), and the human-readable text after
  // it. Continuations: `text` holds what follows "+ ".
  std::string code;
  std::vector<Value> code_args;
  std::string text;

  bool IsStatus() const {
    return label == "OK" || label == "NO" || label == "BAD" || label == "BYE" || label == "PREAUTH";
  }

  // The response written back in wire syntax without the final CRLF; long
  // literals shortened as in Value::ToWire.
  std::string ToString(std::size_t max_literal = 256) const;

  friend bool operator==(const Response&, const Response&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Response& r) { return os << r.ToString(); }
};

// The pieces of a FETCH response ("* <seq> FETCH (<name> <value> ...)").
// Pointers borrow from the response and live as long as it does.
struct FetchView {
  std::uint64_t seq = 0;
  std::optional<std::uint32_t> uid;  // absent when UID is missing or not a 32-bit number
  const Value* body = nullptr;       // the BODY[] value (string, literal or NIL); null if absent
  const Value* flags = nullptr;      // the FLAGS list; null if absent
  // Any data item by name (upper-case compare, e.g. "RFC822.SIZE",
  // "BODY[HEADER]"); null if absent.
  const Value* Item(std::string_view name) const;
  const Value* items = nullptr;  // the whole data-item list
};

// Reads a FETCH response into its pieces; nullopt when `r` is not one.
std::optional<FetchView> ParseFetch(const Response& r);

// The bytes of BODY[] of a FETCH response, when present and a string or
// literal (NIL and absence give nullopt).
std::optional<std::string_view> FetchBody(const Response& r);

// Moves the bytes of BODY[] out of a FETCH response (empty when there are
// none), so that a large item is held once while it is worked on.
std::string TakeFetchBody(Response& r);

}  // namespace kvr::imap
