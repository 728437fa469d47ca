/*
 * Keeps settings in one map and converts a stored value to the type a getter asks for. Set and the
 * lookups lower-case the key first, so "Log.level" and "log.LEVEL" reach the same entry. Each
 * getter tests the variant's alternatives in turn and returns an empty result, 0 or false when the
 * key is missing or its value does not convert; only Has tells a missing key from such a value.
 * The process-wide configuration is a plain object beside the class, replaced whole by SetCurrent.
 */
#include <charconv>
#include <cstdio>

#include "common/text.h"
#include "config/config.h"

namespace kvr::config {
namespace {

// The spellings a text value may use for a boolean.
bool ParseBoolText(std::string_view s, bool* out) {
  // Matched exactly, so "tRUE" and "yes" are no booleans.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (auto t : kTrue) {
    if (s == t) return *out = true, true;
  }
  for (auto f : kFalse) {
    if (s == f) return *out = false, true;
  }
  // `*out` is untouched here; the return value says whether the text was a boolean, `*out` which
  // one.
  return false;
}

Configuration g_current;

}  // namespace

bool Configuration::Has(std::string_view key) const { return values_.contains(common::Lower(key)); }

void Configuration::Set(std::string_view key, Value value) { values_[common::Lower(key)] = std::move(value); }

std::string Configuration::GetString(std::string_view key) const {
  auto it = values_.find(common::Lower(key));
  if (it == values_.end()) return {};
  const Value& v = it->second;
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  // A list reads as its first text.
  if (auto* list = std::get_if<std::vector<std::string>>(&v)) return list->empty() ? "" : list->front();
  // Only double is left, so std::get cannot throw. "%g" keeps six significant digits: 1234567.0
  // reads as "1.23457e+06".
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", std::get<double>(v));
  return buf;
}

std::vector<std::string> Configuration::GetStrings(std::string_view key) const {
  auto it = values_.find(common::Lower(key));
  if (it == values_.end()) return {};
  if (auto* list = std::get_if<std::vector<std::string>>(&it->second)) return *list;
  if (auto* s = std::get_if<std::string>(&it->second)) return {*s};
  // Numbers and booleans are not turned into text here: 993 gives an empty list, though GetString
  // gives "993".
  return {};
}

std::int64_t Configuration::GetInt(std::string_view key) const {
  auto it = values_.find(common::Lower(key));
  if (it == values_.end()) return 0;
  const Value& v = it->second;
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  // The cast drops the fraction: 2.9 reads as 2.
  if (auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  if (std::holds_alternative<std::vector<std::string>>(v)) return 0;
  // A number written as text ("993") reads as that number; other text as 0.
  const std::string& s = std::get<std::string>(v);
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars stops at the first character that is no digit, so the end must be checked too:
  // "993x" reads as 0, as do an empty text and a number beyond 64 bits.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return out;
}

bool Configuration::GetBool(std::string_view key) const {
  auto it = values_.find(common::Lower(key));
  if (it == values_.end()) return false;
  const Value& v = it->second;
  if (auto* b = std::get_if<bool>(&v)) return *b;
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
  if (auto* d = std::get_if<double>(&v)) return *d != 0;
  if (std::holds_alternative<std::vector<std::string>>(v)) return false;
  bool out = false;
  return ParseBoolText(std::get<std::string>(v), &out) && out;
}

const Configuration& Current() { return g_current; }
// Assigns in place, so a reference obtained from Current() earlier shows the new values.
void SetCurrent(const Configuration& configuration) { g_current = configuration; }

}  // namespace kvr::config
