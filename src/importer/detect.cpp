/*
 * Matches the server name against a fixed table, takes a comparable version out of the reply, and
 * refuses a product that is not listed or is older than its table entry's minimum.
 */
#include "importer/detect.h"

#include <fmt/printf.h>
#include <re2/re2.h>

#include "importer/version.h"

namespace kvr::importer {
namespace {

struct Product {
  std::string_view name;
  std::string_view minimum;
  std::string_view type;
};

constexpr Product kProducts[] = {
    {"Kerio Connect", "9.0.2", "kerio"},
    {"CommuniGate Pro", "6.0.0", "communigate"},
};

}  // namespace

Result<SourceIdentity> IdentifySource(std::string_view name, std::string_view version) {
  // Static, so the pattern is compiled once and reused by later calls. "10.0.2 patch 1" yields
  // "10.0.2", while "9.0" does not match and goes whole to ParseVersion.
  static const RE2 kVersionPattern(R"(([0-9]+\.[0-9]+\.[0-9]+))");

  const Product* product = nullptr;
  for (const Product& p : kProducts) {
    if (name == p.name) product = &p;
  }
  std::string text;
  if (!RE2::PartialMatch(version, kVersionPattern, &text)) text = std::string(version);
  if (product == nullptr) {
    return Fail(
        fmt::sprintf("Importing from %s is not implemented. Supported servers: Kerio Connect 9.0.2+ and "
                     "CommuniGate Pro 6.0.0+",
                     name));
  }
  // True only for an empty version value, since a match is never empty; the comparison below then
  // finds equality and passes.
  if (text.empty()) text = std::string(product->minimum);

  auto current = ParseVersion(text);
  if (!current) {
    return Fail(
        fmt::sprintf("Source server: Invalid current version format %s: %s", text, current.error().message));
  }
  auto minimum = ParseVersion(product->minimum);
  if (!minimum) return Fail("Source server: Invalid version format");
  if (CompareVersions(*current, *minimum) < 0) {
    return Fail(
        fmt::sprintf("Source server: Kerio Version must be greater or equal than %s", product->minimum));
  }
  return SourceIdentity{std::string(name), text, std::string(product->type)};
}

}  // namespace kvr::importer
