// The vCard steps shared by the contact converters of both source kinds:
// reading a card (with the one-time 2.1 -> 3.0 rewrite), writing it, finding
// the vCard and picture parts of a multipart item, normalising birthdays, and
// the fixed list of property rewrites the target expects.
//
// Thread safety: every function works only on its arguments; any thread may
// call them at any time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "mime/message.h"
#include "vcard/card.h"

namespace kvr::parsers {

// Reads the first card of `card_str`. A card whose VERSION starts with "2."
// is rewritten as 3.0 text (vcard::ConvertV2ToV3) and read once more; the
// rewritten card is never rewritten again, even when its VERSION still
// starts with "2." (possible only with a grouped VERSION line). Properties
// whose name is empty or only blanks are removed.
// Errors: the card-level errors of the reader, or its end-of-input error
// (message "EOF", vcard::IsEndOfInput) when there is no card at all, or
// "Failed to find a suitable escape character" when a 2.1 quoted-printable
// value leaves no escape character free (see tools::DecodeBadQP); each fails
// this card only.
Result<vcard::Card> DecodeVCard(std::string_view card_str);

// Writes `card` as vCard 3.0 text (CRLF line ends, no folding). Fails only
// when the writer fails, with its error.
Result<std::string> EncodeVCard(const vcard::Card& card);

// The position of the first part whose media type starts with "text/vcard",
// or -1. The walk stops (-1) at the first part whose Content-Type does not
// parse, an absent Content-Type included.
int GetVCardBodyIndex(const std::vector<mime::Message>& parts);

// The position of the first part whose media type starts with
// "application/octet-stream" and whose raw Content-Disposition starts with
// "attachment" (exact case), or -1; stops like GetVCardBodyIndex.
int GetVCardImageIndex(const std::vector<mime::Message>& parts);

// The position of the first part whose media type starts with
// "text/calendar", or -1; stops like GetVCardBodyIndex. Only the first level
// of parts is searched. (The calendar sibling of the walks above.)
int GetVCalendarBodyIndex(const std::vector<mime::Message>& parts);

// Normalises a birthday: "YYYYMMDD" or "YYYY-M-D" (one- or two-digit month
// and day) becomes "YYYY-MM-DDT00:00:00.000Z". Anything else, impossible
// dates included, is logged at info level and returned unchanged.
std::string ConvertDate(std::string_view date);

// Which column of the property rules applies.
enum class ContactSource { kKerio, kCommunigate };

// Applies the property rules to `card` in their fixed order, for the given
// source kind, with `now` as the revision time (REV). Returns the picture
// kept from the first PHOTO value, empty when the card has no PHOTO:
//  - CommuniGate: the value as it stands; `user` names the migrated account
//    (as log lines show it) in the trace line of the picture;
//  - Kerio: the Base64 text of a picture held in the card itself (encoding
//    "b" or "BASE64", or a data: URI in Base64), without blanks or line
//    breaks; empty for a link to a picture and for a value that is not
//    Base64.
//
// E-mail and phone types left unclaimed are handed to untyped fields in the
// order PREF, WORK, HOME (e-mail) and CELL, HOME, WORK (phones).
std::string ApplyContactRules(vcard::Card& card, ContactSource source, std::string_view user,
                              std::chrono::system_clock::time_point now);

// Standard Base64 (RFC 4648) with "=" padding and no line breaks.
std::string Base64Encode(std::string_view in);

}  // namespace kvr::parsers
