// Rewrites vCard 2.1 text as vCard 3.0 text, line by line, so the 3.0
// reader can read it: folded lines are joined (keeping the fold's space or
// tab), a quoted-printable value is joined across its soft line breaks,
// TEL/EMAIL types, photo image types and Base64 encoding are rewritten as
// 3.0 parameters, quoted-printable values are decoded, VERSION 2.x becomes
// 3.0, and every other parameter is dropped. Values keep their bytes.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace kvr::vcard {

// Converts a whole card text, split at every CR LF. A line that starts with
// a space or a tab continues the one before it, its blank kept. A line that
// follows a quoted-printable value ending in a soft line break ("=", then
// only blanks) continues that value whatever it starts with, except an
// END:VCARD line; the soft break is removed.
// Fails only when a quoted-printable value leaves no escape character free
// (tools::DecodeBadQP: "Failed to find a suitable escape character"); one
// card's failure is its own. Safe to call from several threads.
Result<std::string> ConvertV2ToV3(std::string_view str);

// Converts one unfolded line (used by ConvertV2ToV3). A line without ":" is
// returned unchanged. Fails as ConvertV2ToV3 does.
Result<std::string> RecomposeLine(std::string_view line);

}  // namespace kvr::vcard
