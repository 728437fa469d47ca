/*
 * Splits the members off a group item's text and later writes them into the finished card as group
 * lines. Both extractors parse the text into calendar lines, remove the member lines and return
 * the rest next to the member strings. The append step parses the written card and inserts those
 * strings unchanged, so their form is fixed at extraction. Nothing is kept between the two calls;
 * the caller carries the strings over.
 */
#include "parsers/contact_groups.h"

#include <utility>

#include "vcalendar/vcalendar.h"

namespace kvr::parsers {

namespace {

constexpr std::string_view kMemberTag = "X-ZYK-GROUP_MEMBER";

std::string MemberString(const std::string& name, const std::string& address) {
  // With an empty name, address A gives "A;A", so the part before the semicolon is filled whenever
  // there is an address.
  return (name.empty() ? address : name) + ";" + address;
}

bool Is(const vcalendar::Field& line, std::string_view tag, std::string_view value) {
  return line.tag == tag && line.value == value;
}

// Both parsers write members the same way.
std::string AppendMembers(std::string_view body, std::string_view name,
                          const std::vector<std::string>& emails) {
  vcalendar::VCalendar cal = vcalendar::NewVCalendar(body);
  std::vector<vcalendar::FieldPtr> members;
  members.reserve(emails.size() + 1);
  // The group name goes first, marked by its TYPE parameter; member lines have none.
  members.push_back(std::make_shared<vcalendar::Field>(
      vcalendar::Field{std::string(kMemberTag), std::string(name), {vcalendar::Param{"TYPE", "DL_NAME"}}}));
  for (const std::string& email : emails) {
    members.push_back(
        std::make_shared<vcalendar::Field>(vcalendar::Field{std::string(kMemberTag), email, {}}));
  }
  // The writer always ends a card with END:VCARD; a text without lines just
  // gets the member lines.
  auto at = cal.lines.empty() ? cal.lines.end() : std::prev(cal.lines.end());
  cal.lines.insert(at, members.begin(), members.end());
  return cal.String();
}

}  // namespace

namespace kerio {

bool IsContactGroup(const mime::HeaderMap& header) {
  return header.Get("Content-Type").starts_with("text/x-vcard-dl");
}

ExtractedGroup ExtractGroups(std::string_view body) {
  vcalendar::VCalendar cal = vcalendar::NewVCalendar(body);
  ExtractedGroup out;
  auto& lines = cal.lines;
  std::ptrdiff_t open = -1;
  std::string name, address;
  for (std::ptrdiff_t i = 0; i < std::ssize(lines); ++i) {
    const vcalendar::Field& line = *lines[i];
    if (Is(line, "BEGIN", "X-DL-ITEM")) {
      open = i;
    } else if (Is(line, "END", "X-DL-ITEM")) {
      if (open < 0) continue;
      lines.erase(lines.begin() + open, lines.begin() + i + 1);
      out.emails.push_back(MemberString(name, address));
      // Cleared so that a block without NAME or EMAIL does not inherit the previous member's.
      name.clear();
      address.clear();
      i = open - 1;  // the walk goes on where the block began
      open = -1;
    } else if (open >= 0) {
      if (line.tag == "EMAIL") address = line.value;
      if (line.tag == "NAME") name = line.value;
    }
  }
  out.body = cal.String();
  return out;
}

std::string AppendContactGroup(std::string_view body, std::string_view name,
                               const std::vector<std::string>& emails) {
  return AppendMembers(body, name, emails);
}

}  // namespace kerio

namespace communigate {

ExtractedGroup ExtractGroups(std::string_view body) {
  vcalendar::VCalendar cal = vcalendar::NewVCalendar(body);
  ExtractedGroup out;
  auto& lines = cal.lines;
  for (auto it = lines.begin(); it != lines.end();) {
    vcalendar::Field& line = **it;
    if ((line.tag == "BEGIN" || line.tag == "END") && line.value == "VGROUP") {
      line.value = "VCARD";
    } else if (line.tag == "MEMBER") {
      const vcalendar::Param* cn = line.GetParam("CN");
      // Read before the erase, which may free the field that line and cn refer to.
      out.emails.push_back(MemberString(cn ? cn->value : std::string(), line.value));
      // erase returns the following line, so ++it must be skipped or that line would go
      // unexamined.
      it = lines.erase(it);
      continue;
    }
    ++it;
  }
  out.body = cal.String();
  return out;
}

std::string AppendContactGroup(std::string_view body, std::string_view name,
                               const std::vector<std::string>& emails) {
  return AppendMembers(body, name, emails);
}

}  // namespace communigate

}  // namespace kvr::parsers
