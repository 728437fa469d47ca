// Contact groups (distribution lists) of the two source kinds. The member
// list is split off the source item before its card is read, so the vCard
// reader and the property rules see an ordinary card, and added back in the
// target's form after the card is written:
//
//   X-ZYK-GROUP_MEMBER;TYPE=DL_NAME:<group name>
//   X-ZYK-GROUP_MEMBER:<member>            (one per member, in source order)
//
// inserted just before END:VCARD. A member string is the display name (or
// the address when the name is empty), ";", and the address.
//
// Everything goes through the calendar line model (vcalendar::NewVCalendar
// and String), so results have CRLF between lines and none after the last,
// folded lines joined, each line trimmed, and lines the model cannot parse
// dropped (and logged by it). None of these steps reports an error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mime/message.h"

namespace kvr::parsers {

// The members split off a group item and the text that remains.
struct ExtractedGroup {
  std::vector<std::string> emails;
  std::string body;
  friend bool operator==(const ExtractedGroup&, const ExtractedGroup&) = default;
};

namespace kerio {

// True when the header's first Content-Type value starts with
// "text/x-vcard-dl" (exact case).
bool IsContactGroup(const mime::HeaderMap& header);

// Removes every BEGIN:X-DL-ITEM ... END:X-DL-ITEM block and makes one member
// of it: its NAME line names the member, its EMAIL line gives the address
// (the last of each wins). An END:X-DL-ITEM with no open block is kept as an
// ordinary line.
ExtractedGroup ExtractGroups(std::string_view body);

// Adds the group-name line and the member lines before the last line.
std::string AppendContactGroup(std::string_view body, std::string_view name,
                               const std::vector<std::string>& emails);

}  // namespace kerio

namespace communigate {

// Turns BEGIN:VGROUP / END:VGROUP into BEGIN:VCARD / END:VCARD and removes
// every MEMBER line, whose value is the address and whose CN parameter (as
// written, quotes included) is the display name.
ExtractedGroup ExtractGroups(std::string_view body);

// As kerio::AppendContactGroup.
std::string AppendContactGroup(std::string_view body, std::string_view name,
                               const std::vector<std::string>& emails);

}  // namespace communigate

}  // namespace kvr::parsers
