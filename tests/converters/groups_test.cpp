// Contact groups of both source kinds: splitting the members off the source
// item and adding them back in the target's form.
#include "parsers/contact_groups.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvr::parsers {

using mime::HeaderMap;
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Parameters after the semicolon do not matter, and a header without any content-type is simply no
// group, not an error.
TEST(KerioGroupsTest, IsContactGroupByContentType) {
  struct Case {
    std::vector<std::string> values;
    bool group;
  } cases[] = {
      {{"text/x-vcard-dl; charset=utf-8"}, true},
      {{"text/x-vcard-dl"}, true},
      {{"Text/X-VCard-DL"}, false},  // exact case
      {{"text/x-vcard"}, false},
      {{"text/x-vcard", "text/x-vcard-dl"}, false},  // only the first value counts
      {{}, false},
  };
  for (const Case& c : cases) {
    HeaderMap header;
    for (const auto& v : c.values) header.Add("content-type", v);
    EXPECT_EQ(kerio::IsContactGroup(header), c.group) << ::testing::PrintToString(c.values);
  }
}

// Each member comes out as "name;email". A block without NAME uses its address for both halves, so
// EMAIL:B gives "B;B", and one without EMAIL leaves the second half empty. Within a block the last
// NAME and the last EMAIL win: first, x, last, y gives "last;y".
TEST(KerioGroupsTest, ExtractsBlocksIntoMembers) {
  const std::string body =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Team\r\n"
      "BEGIN:X-DL-ITEM\r\nNAME:D\r\nEMAIL:A\r\nEND:X-DL-ITEM\r\n"
      "BEGIN:X-DL-ITEM\r\nEMAIL:B\r\nEND:X-DL-ITEM\r\n"
      "BEGIN:X-DL-ITEM\r\nNAME:Only Name\r\nEND:X-DL-ITEM\r\n"
      "BEGIN:X-DL-ITEM\r\nNAME:first\r\nEMAIL:x\r\nNAME:last\r\nEMAIL:y\r\nEND:X-DL-ITEM\r\n"
      "NOTE:after\r\nEND:VCARD\r\n";
  ExtractedGroup got = kerio::ExtractGroups(body);
  EXPECT_THAT(got.emails, ElementsAre("D;A", "B;B", "Only Name;", "last;y"));
  // The blocks go together with their markers. What stood before and after them keeps its order
  // and is joined by CR LF, with none after the last line although the input had one.
  EXPECT_EQ(got.body, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Team\r\nNOTE:after\r\nEND:VCARD");
}

// An END without an open block and markers in another letter case are plain lines, so the EMAIL
// between them belongs to no member.
TEST(KerioGroupsTest, StrayEndAndLookalikesStay) {
  const std::string body =
      "BEGIN:VCARD\r\nEND:X-DL-ITEM\r\nEMAIL:outside@x\r\nbegin:X-DL-ITEM\r\n"
      "BEGIN:x-dl-item\r\nEND:VCARD";
  ExtractedGroup got = kerio::ExtractGroups(body);
  EXPECT_THAT(got.emails, IsEmpty());
  EXPECT_EQ(got.body, body);
}

// A member counts only once its block is closed. Lines held for a block that never ends return to
// the body, opening marker included, so nothing of the item is lost.
TEST(KerioGroupsTest, UnclosedBlockKeepsItsLines) {
  ExtractedGroup got = kerio::ExtractGroups("BEGIN:VCARD\r\nBEGIN:X-DL-ITEM\r\nEMAIL:a@x\r\nEND:VCARD\r\n");
  EXPECT_THAT(got.emails, IsEmpty());
  EXPECT_EQ(got.body, "BEGIN:VCARD\r\nBEGIN:X-DL-ITEM\r\nEMAIL:a@x\r\nEND:VCARD");
}

// The CN parameter becomes the name with its quotes kept. Without CN the address fills both
// halves, and a parameter such as ROLE is skipped.
TEST(CommunigateGroupsTest, TurnsGroupIntoCardAndTakesMembers) {
  const std::string body =
      "BEGIN:VGROUP\r\nVERSION:3.0\r\nN:Team\r\n"
      "MEMBER;CN=\"Dana Scully\":dana@example.org\r\nMEMBER:fox@example.org\r\n"
      "MEMBER;ROLE=x;CN=Walter:w@example.org\r\nEND:VGROUP\r\n";
  ExtractedGroup got = communigate::ExtractGroups(body);
  EXPECT_THAT(got.emails, ElementsAre("\"Dana Scully\";dana@example.org", "fox@example.org;fox@example.org",
                                      "Walter;w@example.org"));
  EXPECT_EQ(got.body, "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Team\r\nEND:VCARD");
}

// The value must be VGROUP in capitals and the property BEGIN or END; X-OTHER with the same value
// stays.
TEST(CommunigateGroupsTest, OnlyExactVGroupValuesChange) {
  ExtractedGroup got =
      communigate::ExtractGroups("BEGIN:vgroup\r\nBEGIN:VGROUP\r\nX-OTHER:VGROUP\r\nEND:VGROUP");
  EXPECT_EQ(got.body, "BEGIN:vgroup\r\nBEGIN:VCARD\r\nX-OTHER:VGROUP\r\nEND:VCARD");
}

TEST(AppendContactGroupTest, InsertsNameAndMembersBeforeLastLine) {
  using Append = std::string (*)(std::string_view, std::string_view, const std::vector<std::string>&);
  // Both source kinds must write the same text, so each function runs through the same checks.
  for (Append append : {&kerio::AppendContactGroup, &communigate::AppendContactGroup}) {
    // The comma in the name and the semicolon in a member are written without escaping.
    EXPECT_EQ(append("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Team, A\r\nEND:VCARD\r\n", "Team, A", {"D;A", "B;B"}),
              "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Team, A\r\n"
              "X-ZYK-GROUP_MEMBER;TYPE=DL_NAME:Team, A\r\n"
              "X-ZYK-GROUP_MEMBER:D;A\r\nX-ZYK-GROUP_MEMBER:B;B\r\nEND:VCARD");
    // No members: the name line alone.
    EXPECT_EQ(append("BEGIN:VCARD\r\nEND:VCARD\r\n", "", {}),
              "BEGIN:VCARD\r\nX-ZYK-GROUP_MEMBER;TYPE=DL_NAME:\r\nEND:VCARD");
    // A text without lines gets just the member lines.
    EXPECT_EQ(append("", "G", {"m;m"}), "X-ZYK-GROUP_MEMBER;TYPE=DL_NAME:G\r\nX-ZYK-GROUP_MEMBER:m;m");
  }
}

TEST(AppendContactGroupTest, LineModelEffectsShow) {
  // Folded lines are joined, lines trimmed, unparseable lines dropped.
  EXPECT_EQ(kerio::AppendContactGroup("BEGIN:VCARD\r\nNOTE:a\r\n b  \r\n\r\nbroken\r\nEND:VCARD", "N", {}),
            "BEGIN:VCARD\r\nNOTE:ab\r\nX-ZYK-GROUP_MEMBER;TYPE=DL_NAME:N\r\nEND:VCARD");
}

}  // namespace
}  // namespace kvr::parsers
