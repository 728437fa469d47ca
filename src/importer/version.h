// Version numbers of source servers, as announced in their IMAP ID reply.
// A version is a dot-separated list of numeric segments with an optional
// leading "v", an optional pre-release ("-beta.2", or letters glued to the
// last segment as in "9.0.0beta") and an optional build suffix ("+123").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kvr::importer {

struct Version {
  std::vector<std::uint64_t> segments;  // at least three; missing ones are 0
  std::string prerelease;               // empty for a release
  std::string build;                    // ignored by comparisons

  friend bool operator==(const Version&, const Version&) = default;
};

// Parses the whole of `text`; anything that does not fit the form above is
// an error "Malformed version: <text>".
Result<Version> ParseVersion(std::string_view text);

// Negative, zero or positive as a is lower than, equal to or higher than b.
// Segments compare numerically (missing ones count as 0); a pre-release
// ranks below its release; pre-release identifiers compare numerically when
// both are numbers, numbers below words, words byte-wise, and a shorter list
// below a longer one that it begins. Build suffixes are not compared.
int CompareVersions(const Version& a, const Version& b);

}  // namespace kvr::importer
