// The in-memory model of one vCard: a map from property name to the ordered
// fields stored under it, the parameter map of a field, and the typed views
// (name, address, kind, gender, categories, revision) the converters use.
//
// Sharing: a Card is a handle, so copies of a Card act on the same map. A
// Field is a shared object (std::shared_ptr): storing a field list under a
// second name makes both names hold the very same Field objects, so a change
// made through one name shows under the other.
//
// Names are used exactly as passed (no case folding on lookup); the decoder
// stores property and parameter names in upper case.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace kvr::vcard {

// Parameter name -> its values in order. Names are kept sorted, which gives
// the writer a stable output order.
class Params : public std::map<std::string, std::vector<std::string>, std::less<>> {
 public:
  using std::map<std::string, std::vector<std::string>, std::less<>>::map;

  // The first value of `k`, or "".
  std::string Get(std::string_view k) const;
  // Appends `v` to the values of `k`.
  void Add(std::string_view k, std::string v);
  // Replaces the values of `k` by the single value `v`.
  void Set(std::string_view k, std::string v);
  // The values of "TYPE", each lower-cased (ASCII), in order.
  std::vector<std::string> Types() const;
  // True when a value of "TYPE" equals `t` without regard to (ASCII) case.
  bool HasType(std::string_view t) const;
};

// One property occurrence.
struct Field {
  // The unescaped value; structured values keep their ";" separators.
  std::string value;
  // Absent when the line had no parameters or the field was made by a card
  // operation; code that adds parameters creates the map first (ParamsRef).
  std::optional<vcard::Params> params;
  // The group prefix (item1 in item1.TEL:...), empty when there is none.
  std::string group;

  // The parameter map, created empty when absent.
  vcard::Params& ParamsRef();
  // Parameter lookups that treat an absent map as empty.
  std::string Param(std::string_view k) const;
  bool HasType(std::string_view t) const;
  std::vector<std::string> Types() const;

  friend bool operator==(const Field&, const Field&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Field& f);
};

using FieldPtr = std::shared_ptr<Field>;
using FieldList = std::vector<FieldPtr>;

// A new field holding `value`, without parameters or group.
FieldPtr NewField(std::string value);

// The decomposed "N" value; `field` is the field it came from (may be null).
struct Name {
  FieldPtr field;
  std::string family_name;
  std::string given_name;
  std::string additional_name;
  std::string honorific_prefix;
  std::string honorific_suffix;
};

// The decomposed "ADR" value; `field` is the field it came from (may be null).
struct Address {
  FieldPtr field;
  std::string post_office_box;
  std::string extended_address;
  std::string street_address;
  std::string locality;
  std::string region;
  std::string postal_code;
  std::string country;
};

// The kind of object ("KIND"), compared in lower case.
using Kind = std::string;
// The first component of "GENDER", upper case.
using Sex = std::string;

// GENDER split into its sex and its identity text.
struct Gender {
  vcard::Sex sex;
  std::string identity;
  friend bool operator==(const Gender&, const Gender&) = default;
};

// The layout of "REV" values: YYYYMMDD "T" HHMMSS "Z", read as UTC.
inline constexpr std::string_view kRevisionLayout = "20060102T150405Z";

class Card {
 public:
  using Map = std::map<std::string, FieldList, std::less<>>;

  // A new, empty card (its own map).
  Card();

  // Deep comparison: the same names holding equal fields in the same order
  // (whether or not the two cards share their map).
  friend bool operator==(const Card& a, const Card& b);
  friend std::ostream& operator<<(std::ostream& os, const Card& c);

  // The shared map itself, for iteration and direct edits.
  Map& Fields() const { return *m_; }
  bool Empty() const { return m_->empty(); }

  // The first field of `k`, or null.
  FieldPtr Get(std::string_view k) const;
  // Appends `f` to the list of `k`.
  void Add(std::string_view k, FieldPtr f);
  // Replaces the list of `k` by the single field `f`.
  void Set(std::string_view k, FieldPtr f);
  // The preferred field of `k` (highest PREF, then TYPE=pref, else the
  // first), or null when the list is empty.
  FieldPtr Preferred(std::string_view k) const;
  // The first field's value, or "".
  std::string Value(std::string_view k) const;
  // Appends a new field with value `v` and no parameters.
  void AddValue(std::string_view k, std::string v);
  // Replaces the list of `k` by one new field with value `v`.
  void SetValue(std::string_view k, std::string v);
  // The preferred field's value, or "".
  std::string PreferredValue(std::string_view k) const;
  // All values of `k` in list order; empty when `k` is absent.
  std::vector<std::string> Values(std::string_view k) const;

  // Value("KIND") lower-cased; "individual" when that is empty.
  vcard::Kind Kind() const;
  void SetKind(const vcard::Kind& kind);

  // The "FN" list; when empty, one new empty field that is not stored.
  FieldList FormattedNames() const;

  // Every "N" field decomposed; the preferred one; recompose-and-append.
  std::vector<vcard::Name> Names() const;
  std::optional<vcard::Name> Name() const;
  void AddName(vcard::Name& name);

  // GENDER: the part before the first ";" upper-cased, and the rest.
  vcard::Gender Gender() const;
  void SetGender(const vcard::Sex& sex, const std::string& identity);

  // Every "ADR" field decomposed; the preferred one; recompose-and-append.
  std::vector<vcard::Address> Addresses() const;
  std::optional<vcard::Address> Address() const;
  void AddAddress(vcard::Address& address);

  // PreferredValue("CATEGORIES") split at every ","; absent gives {""}.
  std::vector<std::string> Categories() const;
  void SetCategories(const std::vector<std::string>& categories);

  // REV parsed with kRevisionLayout; an empty value is the zero time (the
  // epoch of std::chrono::sys_seconds) and no error. A value that does not
  // match fails with a parse error.
  Result<std::chrono::sys_seconds> Revision() const;
  // Stores `t` (a UTC instant) in kRevisionLayout.
  void SetRevision(std::chrono::sys_seconds t);
  // Stores the local time `t` of a zone `utc_offset` east of UTC, converted
  // to UTC, in kRevisionLayout.
  void SetRevision(std::chrono::local_seconds t, std::chrono::seconds utc_offset);

 private:
  std::shared_ptr<Map> m_;
};

// Decomposes an "N" / "ADR" field (pieces by position; missing pieces are "").
vcard::Name NewName(const FieldPtr& field);
vcard::Address NewAddress(const FieldPtr& field);

// Formats `t` in kRevisionLayout.
std::string FormatRevision(std::chrono::sys_seconds t);
// Parses kRevisionLayout text as UTC.
Result<std::chrono::sys_seconds> ParseRevision(std::string_view text);

}  // namespace kvr::vcard
