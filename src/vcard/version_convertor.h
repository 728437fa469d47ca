// Rewrites vCard 2.1 text as vCard 3.0 text, line by line, so the 3.0
// reader can read it: folded lines are joined (keeping the fold's space),
// TEL/EMAIL types, photo image types and Base64 encoding are rewritten as
// 3.0 parameters, quoted-printable values are decoded, VERSION 2.x becomes
// 3.0, and every other parameter is dropped. Values keep their bytes.
#pragma once

#include <string>
#include <string_view>

namespace kvr::vcard {

// Converts a whole card text. Does not fail; it raises
// logger::Failure("Failed to find a suitable escape character") only when a
// quoted-printable value holds all of % ^ # @ (see tools::DecodeBadQP).
// Safe to call from several threads.
std::string ConvertV2ToV3(std::string_view str);

// Converts one unfolded line (used by ConvertV2ToV3). A line without ":" is
// returned unchanged.
std::string recomposeLine(std::string_view line);

}  // namespace kvr::vcard
