// Small helpers shared by the converters: quoted-printable encoding and
// lenient decoding, random UUIDs and text replacement. The pure byte helpers
// every folder uses (case, trimming, hex) are in common/.
//
// Every function here keeps no state and may be called from several
// migration tasks at once.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace kvr::tools {

// Quoted-printable encoding (RFC 2045, 6.7) of the bytes `b`:
//  - "!".."~" except "=", space and tab are written as they are;
//  - a CR, an LF, or CR directly followed by LF is one line break, written
//    as CR LF;
//  - every other byte becomes "=" and two upper-case hex digits;
//  - a space or tab that would end a line (before a line break or at the end
//    of the input) is written encoded (=20, =09);
//  - output lines never exceed 76 characters: a soft line break "=" CR LF is
//    inserted before a literal that would be the 76th character of its line
//    and before a triplet that would not end by the 75th; triplets are never
//    split;
//  - nothing is appended after the last byte.
// Never fails.
std::string AsQuotedPrintable(std::string_view b);

// Quoted-printable decoder with these rules, line by line (a line ends with
// LF, a CR just before it belonging to the line end, or with the input):
//  - spaces, tabs, CRs and LFs at the end of a line are dropped;
//  - an "=" left at the end is a soft line break and vanishes with the line
//    end; it must stand directly before LF or CR LF (white space in between
//    fails), or be the last byte of the input after other characters;
//  - otherwise the line end is kept as it was (CR LF or LF);
//  - "=" and two hex digits (either case) give that byte; "=" before anything
//    else is a literal "=", except before a CR or at the very end of a
//    soft-broken line, which fail;
//  - tab, CR and LF pass through; any other byte below 32 or above 126 fails.
// On success returns the decoded bytes. On failure returns the error and,
// when `decoded` is not null, stores in `*decoded` the bytes decoded before
// the failing place.
Result<std::string> DecodeQuotedPrintable(std::string_view in, std::string* decoded = nullptr);

// Decodes quoted-printable text that may also hold raw, unencoded bytes (as
// vCard 2.1 values do): every "=" is swapped for an escape character that the
// text does not hold, the result is encoded, the escape character is turned
// back into "=", and that is decoded; a decoding failure is not reported, the
// bytes decoded up to it are the result. With `escape_lf` every LF of the
// result becomes the two characters "\n".
// The escape character is the first of % ^ # @ that the text does not hold,
// else the first other character from "!" to "~" that it does not hold,
// leaving out "=" and the digits and letters A-F that the encoder writes in
// its triplets. Fails with "Failed to find a suitable escape character" only
// when the text holds every one of them.
Result<std::string> DecodeBadQP(std::string_view bad_qp, bool escape_lf);

// A new random (version 4, RFC 4122) UUID in canonical form: 36 characters,
// lower-case hex digits in groups of 8-4-4-4-12. Uses OpenSSL's RAND_bytes,
// which is thread-safe and cryptographically strong. Fails only when the
// system cannot seed it.
Result<std::string> GetUUID();

// Replaces every occurrence of `from` in `s` by `to`, left to right without
// overlaps (nothing when `from` is empty).
void ReplaceAll(std::string& s, std::string_view from, std::string_view to);

}  // namespace kvr::tools
