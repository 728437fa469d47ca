// Small helpers shared by the converters: quoted-printable encoding and
// lenient decoding, random UUIDs, and the debug-level test.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace kvr::tools {

// Quoted-printable encoding with CRLF line breaks and 76-character lines.
// Never fails.
std::string AsQuotedPrintable(std::string_view b);

// Strict-ish quoted-printable decoder. On failure the Error is returned and
// `*decoded` (when given) holds the bytes decoded before the failing place.
Result<std::string> DecodeQuotedPrintable(std::string_view in, std::string* decoded = nullptr);

// Decodes quoted-printable text that may also hold raw bytes (vCard 2.1
// values). Throws logger::Failure("Failed to find a suitable escape
// character") when the input holds all of % ^ # @.
std::string DecodeBadQP(std::string_view bad_qp, bool escapeLF);

// A new random (version 4) UUID in canonical lower-case form.
std::string GetUUID();

// True when Log.level of the current configuration is DEBUG in any case.
bool IsDebug();

}  // namespace kvr::tools
