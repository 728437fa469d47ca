// The four conversions of both source parsers on small inline items: exact
// bytes where they are fixed, the log lines each writes, and the paths the
// corpus cannot show on its own (randomness, a failed item between good
// ones).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parsers/communigate.h"
#include "parsers/kerio.h"
#include "parsers/vcard_steps.h"
#include "support.h"
#include "support/failing_random.h"

namespace kvr::parsers {

using mime::Decoded;
using mime::DecodeResponse;
using mime::HeaderMap;
using mime::Message;
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr std::uint32_t kUid = 77;

std::string Item(std::string_view header, std::string_view body) {
  return std::string(header) + "\r\n\r\n" + std::string(body);
}

TEST(KerioNoteTest, TextLineBecomesTextAndHtmlParts) {
  struct Case {
    std::string body;
    std::string text;  // the text part's encoded body
    std::string html;  // the HTML part's encoded body
  } cases[] = {
      {"BEGIN:VNOTE\r\nTEXT:Buy milk\\nand bread\r\nEND:VNOTE", "Buy milk\r\nand bread",
       "Buy milk<br />and bread"},
      {"TEXT:Test", "Test", "Test"},
      {"TEXT:Xmas\r\nTEXT:second", "Xmas", "Xmas"},
      {"X:1\r\nTEXT:hello\r\n  world\r\n again\r\nEND:VNOTE", "helloworldagain", "helloworldagain"},
      {"TEXT:a\\tb\\,c <i>&</i>", "a b\\,c <i>&</i>", "a b\\,c <i>&</i>"},
      {"NOTE:no text line\r\n TEXT:indented", "", ""},
  };
  for (const Case& c : cases) {
    const std::string raw = Item("Subject: S\r\nContent-Type: text/plain", c.body);
    Decoded got = Kerio("u@x").ParseNote({kUid, raw});
    ASSERT_FALSE(got.error) << c.body;
    ASSERT_EQ(got.message.parts.size(), 2u);
    EXPECT_EQ(got.message.parts[0].body, c.text) << c.body;
    EXPECT_EQ(got.message.parts[1].body, c.html) << c.body;
    EXPECT_EQ(got.message.body, "");
  }
}

TEST(KerioNoteTest, SerialisesAsTwoPartAlternative) {
  const std::string raw =
      Item("Subject: Shopping\r\nContent-Type: text/vnote\r\nContent-Transfer-Encoding: 8bit", "TEXT:milk");
  Decoded got = Kerio("u@x").ParseNote({kUid, raw});
  ASSERT_FALSE(got.error);
  const std::string& b = got.message.boundary;
  EXPECT_THAT(b, MatchesRegex("[0-9a-f]{60}"));
  EXPECT_EQ(got.message.GetBody(),
            "--" + b +
                "\r\nContent-Disposition: inline\r\nContent-Transfer-Encoding: "
                "quoted-printable\r\nContent-Type: text/plain; charset=\"utf-8\"\r\n\r\nmilk\r\n--" +
                b +
                "\r\nContent-Disposition: inline\r\nContent-Transfer-Encoding: "
                "quoted-printable\r\nContent-Type: text/html; charset=\"utf-8\"\r\n\r\nmilk");
  const HeaderMap& h = got.message.header;
  EXPECT_EQ(h.Get("Content-Type"), "multipart/alternative; boundary=\"" + b + "\"");
  EXPECT_FALSE(h.Has("Content-Transfer-Encoding"));
  EXPECT_EQ(h.Get("Subject"), "Shopping");
  EXPECT_EQ(h.Get("Mime-Version"), "1.0");
  EXPECT_EQ(h.Get("X-Mapi-Message-Class"), "IPM.StickyNote");
  EXPECT_EQ(h.Get("X-Uniform-Type-Identifier"), "com.apple.mail-note");
}

TEST(NoteTest, EachConversionHasItsOwnBoundaryAndTheSourceHash) {
  const std::string raw = Item("Subject: S\r\nContent-Type: text/plain", "TEXT:x");
  const Decoded source = DecodeResponse(raw, kUid);
  Kerio kerio("u");
  Communigate communigate("u");
  for (const Parser* parser : std::initializer_list<const Parser*>{&kerio, &communigate}) {
    Decoded a = parser->ParseNote({kUid, raw});
    Decoded b = parser->ParseNote({kUid, raw});
    EXPECT_NE(a.message.boundary, b.message.boundary);
    EXPECT_EQ(a.message.hash, source.message.hash);
    EXPECT_EQ(b.message.hash, source.message.hash);
    EXPECT_EQ(a.message.uid, kUid);
  }
}

TEST(CommunigateNoteTest, SubjectLeadsTheText) {
  const std::string raw = Item("Subject: Shopping\r\nContent-Type: text/plain", "milk");
  Decoded got = Communigate("u@x").ParseNote({kUid, raw});
  ASSERT_FALSE(got.error);
  ASSERT_EQ(got.message.parts.size(), 2u);
  EXPECT_EQ(got.message.parts[0].body, "Shopping\r\n\r\nmilk");
  // Each CR LF became CR, CR LF, <br>: two line breaks in the encoding.
  EXPECT_EQ(got.message.parts[1].body, "Shopping\r\n\r\n<br>\r\n\r\n<br>milk");
  EXPECT_FALSE(got.message.header.Has("Mime-Version"));
}

TEST(CommunigateNoteTest, HtmlStaysSinglePart) {
  const std::string raw = Item(
      "Subject: Shopping\r\nContent-Type: text/html; charset=us-ascii\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\nX-MAPI-Message-Class: IPM.Note",
      "<html><body>Hi</body></html>");
  Decoded got = Communigate("u@x").ParseNote({kUid, raw});
  ASSERT_FALSE(got.error);
  EXPECT_FALSE(got.message.IsMultipart());
  EXPECT_EQ(got.message.body, "<html><body>Shopping<br><br>Hi</body></html>");
  EXPECT_EQ(got.message.header.Get("Content-Type"), "text/html; charset=\"utf-8\"");
  EXPECT_FALSE(got.message.header.Has("Content-Transfer-Encoding"));
  ASSERT_NE(got.message.header.Values("X-Mapi-Message-Class"), nullptr);
  EXPECT_EQ(*got.message.header.Values("X-Mapi-Message-Class"), std::vector<std::string>{"IPM.StickyNote"});
}

TEST(ConversionErrorTest, UndecodableItemsReturnTheDecodingErrorWithTheUid) {
  struct Case {
    std::string raw;
    std::string error;
  } cases[] = {
      {"", "Invalid message body (zero length)"},
      {"\r\nbody", "Invalid message - no headers."},
      {"Subject: x\r\n\r\nbody", "mime: no media type"},
  };
  Kerio kerio("u");
  Communigate communigate("u");
  for (const Case& c : cases) {
    const FetchedItem item{kUid, c.raw};
    const Decoded source = DecodeResponse(c.raw, kUid);
    ASSERT_TRUE(source.error);
    for (const Parser* p : std::initializer_list<const Parser*>{&kerio, &communigate}) {
      for (Decoded got : {p->ParseContact(item), p->ParseNote(item)}) {
        ASSERT_TRUE(got.error) << c.raw;
        EXPECT_EQ(got.error->message, source.error->message);
        Message uid_only;
        uid_only.uid = kUid;
        EXPECT_EQ(got.message, uid_only);
      }
      for (Decoded got : {p->ParseEvent(item), p->ParseTask(item)}) {
        ASSERT_TRUE(got.error) << c.raw;
        EXPECT_EQ(got.error->message, source.error->message);
        EXPECT_EQ(got.message, source.message);
      }
    }
  }
}

TEST(KerioEventTest, OnlyTheCalendarPartChanges) {
  const std::string raw =
      Item("Subject: Invite\r\nContent-Type: multipart/mixed; boundary=\"b1\"",
           "--b1\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
           "--b1\r\nContent-Type: text/calendar; method=\"REQUEST\"\r\n\r\n"
           "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:1\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n--b1--\r\n");
  const Decoded source = DecodeResponse(raw, kUid);
  Decoded got = Kerio("u@x").ParseEvent({kUid, raw});
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.message.header, source.message.header);
  EXPECT_EQ(got.message.parts[0], source.message.parts[0]);
  EXPECT_EQ(got.message.parts[1].header, source.message.parts[1].header);
  EXPECT_EQ(got.message.parts[1].body,
            "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:1\r\nEND:VEVENT\r\n"
            "END:VCALENDAR");
}

TEST(KerioEventTest, QuotedPrintableBodyIsDecodedRepairedAndEncodedAgain) {
  const std::string calendar =
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nFILENAME:caf=C3=A9.txt\r\n"
      "DTSTART;TZID=3D\"A, B\":1\r\nEND:VEVENT\r\nEND:VCALENDAR";
  const std::string raw =
      Item("Content-Type: text/calendar\r\nContent-Transfer-Encoding: quoted-printable", calendar);
  Decoded got = Kerio("qp-user@example.com").ParseEvent({kUid, raw});
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.message.header.Get("Content-Transfer-Encoding"), "quoted-printable");
  EXPECT_EQ(got.message.body,
            "BEGIN:VCALENDAR\r\nMETHOD:PUBLISH\r\nBEGIN:VEVENT\r\nX-FILENAME:caf=C3=A9.txt\r\n"
            "DTSTART;TZID=3D\"A/ B\":1\r\nEND:VEVENT\r\nEND:VCALENDAR");
  EXPECT_TRUE(
      test::LogContains("[qp-user@example.com] ------------- VCALENDAR PART QP ENCODED "
                        "----------- UID: 77 \r\n" +
                        calendar));
}

TEST(KerioEventTest, UndecodableQuotedPrintableFailsAndLogs) {
  const std::string body = "BEGIN:VCALENDAR\r\nSUMMARY:Caf\xE9\r\nEND:VCALENDAR";
  const std::string raw =
      Item("Content-Type: text/calendar\r\nContent-Transfer-Encoding: quoted-printable", body);
  Decoded got = Kerio("bad-qp@example.com").ParseEvent({kUid, raw});
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message, "Unable to decode QP though the part header says it's encoded. ");
  EXPECT_EQ(got.message, DecodeResponse(raw, kUid).message);
  EXPECT_TRUE(test::LogContains(
      "[bad-qp@example.com] Unable to decode QP though the part header says it's encoded. UID: 77 "
      "\r\n" +
      body));
}

TEST(KerioEventTest, FirstPartWithoutTypeEndsTheSearch) {
  const std::string raw =
      Item("Content-Type: multipart/mixed; boundary=b",
           "--b\r\nX-Other: 1\r\n\r\nx\r\n--b\r\nContent-Type: text/calendar\r\n\r\nBEGIN:VCALENDAR\r\n"
           "END:VCALENDAR\r\n--b--\r\n");
  Decoded got = Kerio("u").ParseEvent({kUid, raw});
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message, "No text/calendar MIME parts found in multipart message");
}

TEST(EventTest, KerioRepairsAllCommunigateOnlyTheFirstThree) {
  const std::string calendar =
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nURL;VALUE=URI:a,b;c\r\nFILENAME:f\r\ntitle:t\r\n"
      "LOCATION;OTHER=o:l\r\nTZID:A, B\r\nEND:VEVENT\r\nEND:VCALENDAR";
  const std::string raw = Item("Content-Type: text/calendar", calendar);
  Decoded kerio = Kerio("u").ParseEvent({kUid, raw});
  Decoded cgp = Communigate("u").ParseEvent({kUid, raw});
  ASSERT_FALSE(kerio.error);
  ASSERT_FALSE(cgp.error);
  EXPECT_EQ(kerio.message.body,
            "BEGIN:VCALENDAR\r\nMETHOD:PUBLISH\r\nBEGIN:VEVENT\r\nURL;VALUE=URI:a\\,b\\;c\r\n"
            "X-FILENAME:f\r\nX-TITLE:t\r\nLOCATION;X-OTHER=o:l\r\nTZID:A/ B\r\nEND:VEVENT\r\n"
            "END:VCALENDAR");
  EXPECT_EQ(cgp.message.body,
            "BEGIN:VCALENDAR\r\nMETHOD:PUBLISH\r\nBEGIN:VEVENT\r\nURL;VALUE=URI:a,b;c\r\n"
            "FILENAME:f\r\ntitle:t\r\nLOCATION;OTHER=o:l\r\nTZID:A/ B\r\nEND:VEVENT\r\n"
            "END:VCALENDAR");
}

TEST(TaskTest, SameForBothSourcesAndEmptyCalendarIsNoError) {
  struct Case {
    std::string body;
    std::string expected;  // "<uuid>" stands for the inserted UID
  } cases[] = {
      {"BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nSUMMARY:x\r\nEND:VTODO\r\nEND:VCALENDAR\r\n",
       "BEGIN:VCALENDAR\r\nMETHOD:PUBLISH\r\nBEGIN:VTODO\r\nUID:<uuid>\r\nSUMMARY:x\r\n"
       "END:VTODO\r\nEND:VCALENDAR"},
      {"BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:k\r\nDESCRIPTION:a \r\n b\r\nEND:VTODO\r\n"
       "END:VCALENDAR\r\n\r\n",
       "BEGIN:VCALENDAR\r\nMETHOD:PUBLISH\r\nBEGIN:VTODO\r\nUID:k\r\nDESCRIPTION:a b\r\n"
       "END:VTODO\r\nEND:VCALENDAR"},
      {"", ""},
      {"BEGIN:VCALENDAR\nBEGIN:VTODO\nEND:VTODO\nEND:VCALENDAR\n", ""},
  };
  for (const Case& c : cases) {
    const std::string raw = Item("Content-Type: text/calendar", c.body);
    for (Decoded got : {Kerio("u").ParseTask({kUid, raw}), Communigate("u").ParseTask({kUid, raw})}) {
      ASSERT_FALSE(got.error) << c.body;
      std::string body = got.message.body;
      if (size_t at = body.find("UID:");
          at != std::string::npos && c.expected.find("<uuid>") != std::string::npos) {
        ASSERT_THAT(body.substr(at + 4, 36),
                    MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"));
        body.replace(at + 4, 36, "<uuid>");
      }
      EXPECT_EQ(body, c.expected);
    }
  }
}

TEST(ContactTest, KerioGroupIsRebuiltWithMembers) {
  const std::string raw =
      Item("Content-Type: text/x-vcard-dl; charset=utf-8\r\nContent-Disposition: attachment",
           "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Team\r\nBEGIN:X-DL-ITEM\r\nNAME:D\r\nEMAIL:A\r\n"
           "END:X-DL-ITEM\r\nBEGIN:X-DL-ITEM\r\nEMAIL:B\r\nEND:X-DL-ITEM\r\nEND:VCARD\r\n");
  Decoded got = Kerio("u").ParseContact({kUid, raw});
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.message.header.Get("Content-Type"), "text/x-vcard");
  EXPECT_EQ(got.message.header.Get("Content-Disposition"), "inline");
  EXPECT_THAT(got.message.body,
              MatchesRegex("BEGIN:VCARD\r\nVERSION:3\\.0\r\nFN:Team\r\nREV:[0-9]{8}T[0-9]{6}Z\r\n"
                           "X-ZYK-GROUP_MEMBER;TYPE=DL_NAME:Team\r\nX-ZYK-GROUP_MEMBER:D;A\r\n"
                           "X-ZYK-GROUP_MEMBER:B;B\r\nEND:VCARD"));
}

TEST(ContactTest, CommunigateWithoutPhotoHasOnlyItsOwnHeaders) {
  const std::string raw = Item("Subject: Ada\r\nFrom: a@x\r\nContent-Type: text/x-vcard\r\nX-Custom: 1",
                               "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ada\r\nEND:VCARD\r\n");
  Decoded got = Communigate("u").ParseContact({kUid, raw});
  ASSERT_FALSE(got.error);
  std::vector<std::string> names;
  for (const auto& f : got.message.header) names.push_back(f.name + ": " + f.values.at(0));
  EXPECT_THAT(names, ::testing::UnorderedElementsAre(
                         "Content-Type: text/vcard; charset=\"utf-8\"", "Content-Transfer-Encoding: 8bit",
                         "Content-Disposition: inline", "Subject: Ada", "Mime-Version: 1.0"));
}

TEST(ContactTest, CommunigatePhotoBecomesSecondPart) {
  const std::string raw =
      Item("Content-Type: text/x-vcard",
           "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ada\r\nPHOTO;ENCODING=b;TYPE=JPEG:QUJD\r\nEND:VCARD\r\n");
  Decoded got = Communigate("photo-part@example.com").ParseContact({kUid, raw});
  ASSERT_FALSE(got.error);
  ASSERT_EQ(got.message.parts.size(), 2u);
  EXPECT_THAT(got.message.boundary, MatchesRegex("===zykora=[0-9a-f]{49}=zykora==="));
  EXPECT_EQ(got.message.header.Get("Content-Type"),
            "multipart/mixed; boundary=\"" + got.message.boundary + "\"");
  EXPECT_FALSE(got.message.header.Has("Subject"));  // no source subject
  EXPECT_THAT(got.message.parts[0].body, ::testing::Not(HasSubstr("PHOTO")));
  EXPECT_EQ(got.message.parts[1].body, "QUJD");
  EXPECT_EQ(got.message.parts[1].header.Get("Content-Transfer-Encoding"), "base64");
  EXPECT_TRUE(test::LogContains("\r\n[photo-part@example.com] PHOTO: "));
}

// A Kerio card that holds its picture in PHOTO, with no picture part beside
// it, leaves with the picture as a ContactPicture.jpg part after its card.
struct InlinePhotoCase {
  std::string name;
  std::string raw;
  size_t parts;           // 0: the item stays single-part
  int card_part;          // position of the card part, -1 when single-part
  std::string picture;    // body of the last part; "" when no picture part is expected
  std::string card_type;  // Content-Type of the card entity
};

void PrintTo(const InlinePhotoCase& c, std::ostream* os) { *os << c.name; }

const std::string kKerioCardHead =
    "Subject: Ada\r\nX-Kerio-Item-Flags: 0\r\nContent-Transfer-Encoding: 8bit\r\n"
    "Content-Disposition: attachment; filename=\"contact.vcf\"\r\n";

std::string KerioCard(std::string_view content_type, std::string_view photo) {
  return Item(kKerioCardHead + "Content-Type: " + std::string(content_type),
              "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ada\r\n" + std::string(photo) + "\r\nEND:VCARD\r\n");
}

// 100 Base64 characters: the picture part breaks them after 76.
const std::string kPhoto100 = std::string(96, 'Q') + "UJD";

class KerioInlinePhotoTest : public ::testing::TestWithParam<InlinePhotoCase> {};

TEST_P(KerioInlinePhotoTest, PictureMovesIntoItsOwnPart) {
  const InlinePhotoCase& c = GetParam();
  const Decoded source = DecodeResponse(c.raw, kUid);
  ASSERT_FALSE(source.error);
  Decoded got = Kerio("inline-photo@example.com").ParseContact({kUid, c.raw});
  ASSERT_FALSE(got.error) << (got.error ? got.error->message : "");
  const Message& m = got.message;
  EXPECT_EQ(m.uid, source.message.uid);
  EXPECT_EQ(m.hash, source.message.hash);
  EXPECT_EQ(m.date, source.message.date);
  EXPECT_EQ(m.header.Get("Subject"), source.message.header.Get("Subject"));
  EXPECT_EQ(m.header.Get("X-Kerio-Item-Flags"), source.message.header.Get("X-Kerio-Item-Flags"));

  ASSERT_EQ(m.parts.size(), c.parts);
  const Message& card = c.card_part < 0 ? m : m.parts[c.card_part];
  EXPECT_THAT(card.body, HasSubstr("FN:Ada"));
  EXPECT_THAT(card.body, ::testing::Not(HasSubstr("PHOTO")));
  EXPECT_EQ(card.header.Get("Content-Type"), c.card_type);
  EXPECT_EQ(card.header.Get("Content-Disposition"), "inline");
  if (c.parts == 0) {
    EXPECT_TRUE(c.picture.empty());
    return;
  }
  EXPECT_EQ(m.header.Get("Content-Type"), "multipart/mixed; boundary=\"" + m.boundary + "\"");
  const Message& picture = m.parts.back();
  EXPECT_EQ(picture.body, c.picture);
  EXPECT_EQ(picture.header.Get("Content-Type"), "application/octet-stream; name=\"ContactPicture.jpg\"");
  EXPECT_EQ(picture.header.Get("Content-Disposition"), "attachment; filename=\"ContactPicture.jpg\"");
  EXPECT_EQ(picture.header.Get("Content-Transfer-Encoding"), "base64");
  EXPECT_EQ(GetVCardImageIndex(m.parts), static_cast<int>(m.parts.size()) - 1);
  EXPECT_EQ(GetVCardBodyIndex(m.parts), c.card_part);
  if (!source.message.IsMultipart()) {
    // The fields that described the card moved to its part.
    EXPECT_THAT(m.boundary, MatchesRegex("===zykora=[0-9a-f]{49}=zykora==="));
    EXPECT_FALSE(m.header.Has("Content-Transfer-Encoding"));
    EXPECT_FALSE(m.header.Has("Content-Disposition"));
    ASSERT_NE(m.header.Values("Content-Type"), nullptr);
    EXPECT_EQ(m.header.Values("Content-Type")->size(), 1u);
    EXPECT_EQ(card.header.Get("Content-Transfer-Encoding"), "8bit");
    EXPECT_EQ(m.body, "");
  } else {
    EXPECT_EQ(m.boundary, source.message.boundary);
  }

  // What goes to the target reads back into the same parts.
  const Decoded again = DecodeResponse(m.GetMessage(), kUid);
  ASSERT_FALSE(again.error) << (again.error ? again.error->message : "");
  ASSERT_EQ(again.message.parts.size(), m.parts.size());
  for (size_t i = 0; i < m.parts.size(); ++i) EXPECT_EQ(again.message.parts[i], m.parts[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KerioInlinePhotoTest,
    ::testing::Values(
        InlinePhotoCase{"V30",
                        KerioCard("text/x-vcard; charset=\"utf-8\"", "PHOTO;ENCODING=b;TYPE=JPEG:QUJD"), 2, 0,
                        "QUJD", "text/vcard; charset=\"utf-8\""},
        InlinePhotoCase{"DeclaredCharsetKept",
                        KerioCard("text/x-vcard; charset=ISO-8859-1", "PHOTO;ENCODING=B:QUJD"), 2, 0, "QUJD",
                        "text/vcard; charset=\"ISO-8859-1\""},
        InlinePhotoCase{"NoCharsetIsUtf8", KerioCard("text/x-vcard", "PHOTO;ENCODING=b:QUJD"), 2, 0, "QUJD",
                        "text/vcard; charset=\"utf-8\""},
        InlinePhotoCase{"LongPictureInMimeLines", KerioCard("text/x-vcard", "PHOTO;ENCODING=b:" + kPhoto100),
                        2, 0, kPhoto100.substr(0, 76) + "\r\n" + kPhoto100.substr(76),
                        "text/vcard; charset=\"utf-8\""},
        InlinePhotoCase{"V21Folded",
                        Item(kKerioCardHead + "Content-Type: text/x-vcard",
                             "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Ada\r\nPHOTO;ENCODING=BASE64;JPEG:\r\n"
                             "    QUJD\r\n    REVG\r\n\r\nEND:VCARD\r\n"),
                        2, 0, "QUJDREVG", "text/vcard; charset=\"utf-8\""},
        InlinePhotoCase{"DataUri", KerioCard("text/x-vcard", "PHOTO;VALUE=URI:data:image/jpeg;base64,QUJD"),
                        2, 0, "QUJD", "text/vcard; charset=\"utf-8\""},
        InlinePhotoCase{
            "MultipartWithoutPicturePart",
            Item("Subject: Ada\r\nX-Kerio-Item-Flags: 0\r\nContent-Type: multipart/mixed; boundary=\"kb\"",
                 "--kb\r\nContent-Type: text/plain\r\n\r\nnote\r\n--kb\r\nContent-Type: text/vcard\r\n\r\n"
                 "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ada\r\nPHOTO;ENCODING=b:QUJD\r\nEND:VCARD\r\n--kb--\r\n"),
            3, 1, "QUJD", "text/vcard"},
        InlinePhotoCase{
            "PicturePartWins",
            Item("Subject: Ada\r\nX-Kerio-Item-Flags: 0\r\nContent-Type: multipart/mixed; boundary=\"kb\"",
                 "--kb\r\nContent-Type: text/vcard\r\n\r\nBEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ada\r\n"
                 "PHOTO;ENCODING=b:QUJD\r\nEND:VCARD\r\n--kb\r\nContent-Type: application/octet-stream\r\n"
                 "Content-Disposition: attachment\r\nContent-Transfer-Encoding: "
                 "base64\r\n\r\nREVG\r\n--kb--\r\n"),
            2, 0, "REVG", "text/vcard"},
        InlinePhotoCase{"LinkIsNoPicture",
                        KerioCard("text/x-vcard", "PHOTO;VALUE=URI:https://x.example/a.jpg"), 0, -1, "",
                        "text/x-vcard"},
        InlinePhotoCase{"DataUriNotBase64", KerioCard("text/x-vcard", "PHOTO;VALUE=URI:data:image/jpeg,QUJD"),
                        0, -1, "", "text/x-vcard"},
        InlinePhotoCase{"NotBase64", KerioCard("text/x-vcard", "PHOTO;ENCODING=b:QU*JD"), 0, -1, "",
                        "text/x-vcard"},
        InlinePhotoCase{"UnencodedValue", KerioCard("text/x-vcard", "PHOTO;TYPE=JPEG:QUJD"), 0, -1, "",
                        "text/x-vcard"},
        InlinePhotoCase{"GroupKeepsItsForm", KerioCard("text/x-vcard-dl", "PHOTO;ENCODING=b:QUJD"), 0, -1, "",
                        "text/x-vcard"}),
    [](const ::testing::TestParamInfo<InlinePhotoCase>& info) { return info.param.name; });

// The demo's Kerio meeting reminds half an hour before its start, which is
// given in the zone the item defines.
TEST(KerioEventTest, DemoMeetingKeepsItsReminderTime) {
  const std::string raw = test::ReadFile(std::string(KVR_DEMO_DATA) + "/kerio/event-meeting.eml");
  ASSERT_NE(raw.find("TRIGGER;VALUE=DATE-TIME:20200113T083000Z"), std::string::npos);
  Decoded got = Kerio("demo@example.com").ParseEvent({kUid, raw});
  ASSERT_FALSE(got.error);
  EXPECT_THAT(got.message.body, HasSubstr("\r\nTRIGGER:-PT30M\r\n"));
}

// A 2.1 value that holds % ^ # and @ decodes with another escape character.
// A value that leaves none free fails its own item with an error value,
// which the transfer logs and skips; the next item converts as usual.
TEST(ContactTest, QuotedPrintableEscapeCharacterFailsOnlyItsItem) {
  auto card = [](std::string_view note) {
    return Item("Content-Type: text/x-vcard",
                "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Ada\r\nNOTE;ENCODING=QUOTED-PRINTABLE:" +
                    std::string(note) + "\r\nEND:VCARD\r\n");
  };
  std::string every;
  for (char c = '!'; c <= '~'; ++c) every += c;
  const std::string four_candidates = card("50% off ^ #1 @ home=0D=0Anext=3D");
  const std::string none_free = card(every);
  const std::string next = card("plain=21");
  const std::string note = "50% off ^ #1 @ home\r\nnext=";

  const Kerio kerio("u");
  const Communigate communigate("u");
  for (const Parser* parser :
       {static_cast<const Parser*>(&kerio), static_cast<const Parser*>(&communigate)}) {
    const bool is_kerio = parser == &kerio;
    auto note_of = [](const Decoded& d) {
      auto written = DecodeVCard(d.message.body);
      return written ? written->Value("NOTE") : "unreadable: " + written.error().message;
    };
    Decoded first = parser->ParseContact({1, four_candidates});
    ASSERT_FALSE(first.error) << first.error->message;
    EXPECT_EQ(note_of(first), is_kerio ? Base64Encode(note) : note);

    Decoded failed = parser->ParseContact({2, none_free});
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->message, "Failed to find a suitable escape character");
    EXPECT_EQ(failed.message.uid, 2u);

    Decoded after = parser->ParseContact({3, next});
    ASSERT_FALSE(after.error) << after.error->message;
    EXPECT_EQ(note_of(after), is_kerio ? Base64Encode("plain!") : "plain!");
  }
}

// The log lines each conversion writes, looked up with a user name of its
// own so that a line cannot come from another test.
TEST(ConversionLogTest, WritesItsLines) {
  const std::string note = Item("Subject: S\r\nContent-Type: text/plain", "TEXT:x");
  const std::string card =
      Item("Content-Type: text/x-vcard", "BEGIN:VCARD\r\nVERSION:3.0\r\nBDAY:--0115\r\nEND:VCARD\r\n");
  const std::string event = Item("Content-Type: multipart/mixed; boundary=b",
                                 "--b\r\nContent-Type: text/calendar\r\n\r\nBEGIN:VCALENDAR\r\n"
                                 "END:VCALENDAR\r\n--b--\r\n");
  const std::string no_card =
      Item("Content-Type: multipart/mixed; boundary=b", "--b\r\nX: 1\r\n\r\nx\r\n--b--\r\n");
  const std::string cal = Item("Content-Type: text/calendar", "BEGIN:VCALENDAR\r\nEND:VCALENDAR");

  (void)Kerio("log-kn").ParseNote({kUid, note});
  (void)Communigate("log-cn").ParseNote({kUid, note});
  (void)Kerio("log-kc").ParseContact({kUid, card});
  (void)Kerio("log-kc2").ParseContact({kUid, no_card});
  (void)Communigate("log-cc").ParseContact({kUid, card});
  (void)Kerio("log-ke").ParseEvent({kUid, event});
  (void)Communigate("log-ce").ParseEvent({kUid, cal});
  (void)Kerio("log-kt").ParseTask({kUid, cal});
  (void)Communigate("log-ct").ParseTask({kUid, cal});

  const std::string decoded_note = DecodeResponse(note, kUid).message.GetMessage();
  const std::string decoded_event = DecodeResponse(event, kUid).message.GetMessage();
  const std::string decoded_cal = DecodeResponse(cal, kUid).message.GetMessage();
  const std::string lines[] = {
      "[log-kn] ------------- NOTE / ORIGINAL MESSAGE ----------- UID: 77 \r\n" + decoded_note,
      "\r\n\r\n[log-cn] ---------------- NOTE ORIGINAL -------------------------- \r\n\r\n" + decoded_note,
      "[log-kc] ------------- CONTACT / ORIGINAL MESSAGE ----------- UID: 77 \r\n",
      "Unparsable date: --0115; will leave as is in target",
      "[log-kc2] No VCard Body found.",
      "\r\n\r\n[log-cc] ---------------- CONTACT ORIGINAL -------------------------- \r\n\r\n",
      "[log-ke] ------------- EVENT / ORIGINAL MESSAGE ----------- UID: 77 \r\n" + decoded_event,
      "Parts lenght is 1",
      "[log-ke]  UID: 77 is multipart \r\n",
      "[log-ke] ------------- VCALENDAR PART ----------- UID: 77 \r\nBEGIN:VCALENDAR\r\n"
      "END:VCALENDAR",
      "[log-ke] ------------- MESSAGE AFTER PARSING ----------- UID: 77 \r\n",
      "\r\n\r\n[log-ce] --------------- EVENT ORIGINAL BODY: -------------------\r\n\r\n" + decoded_cal,
      "[log-kt] ------------- TASK / ORIGINAL MESSAGE ----------- UID: 77 \r\n" + decoded_cal,
      "[log-ct] ------------- TASK / ORIGINAL MESSAGE ----------- UID: 77 \r\n" + decoded_cal,
  };
  for (const std::string& line : lines) EXPECT_TRUE(test::LogContains(line)) << line;
}

// Without random bytes an item that needs a new UID or boundary is not
// converted: the error names the cause and the UID stays for the report.
// Items that need neither convert as always.
TEST(ConversionErrorTest, ItemsThatNeedRandomBytesFailWithoutThem) {
  const std::string no_uuid = "Failed to read random bytes for a UUID";
  const std::string no_boundary = "Failed to read random bytes for a boundary";
  const std::string task =
      Item("Content-Type: text/calendar",
           "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nSUMMARY:x\r\nEND:VTODO\r\nEND:VCALENDAR\r\n");
  const std::string task_with_uid =
      Item("Content-Type: text/calendar",
           "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:k\r\nSUMMARY:x\r\nEND:VTODO\r\nEND:VCALENDAR\r\n");
  const std::string note = Item("Subject: S\r\nContent-Type: text/plain", "TEXT:x");
  const std::string html_note = Item("Subject: S\r\nContent-Type: text/html", "<p>x</p>");
  const std::string photo_card =
      Item("Content-Type: text/x-vcard",
           "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ada\r\nPHOTO;ENCODING=b;TYPE=JPEG:QUJD\r\nEND:VCARD\r\n");
  const std::string kerio_photo_card = KerioCard("text/x-vcard", "PHOTO;ENCODING=b:QUJD");
  const std::string plain_card =
      Item("Content-Type: text/x-vcard", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ada\r\nEND:VCARD\r\n");
  const Kerio kerio("u");
  const Communigate communigate("u");
  using Conversion = Decoded (Parser::*)(const FetchedItem&) const;
  struct Case {
    const char* what;
    const Parser& parser;
    Conversion convert;
    const std::string& raw;
    std::string error;  // empty: the item converts
  } cases[] = {
      {"Kerio task without UID", kerio, &Parser::ParseTask, task, no_uuid},
      {"CommuniGate task without UID", communigate, &Parser::ParseTask, task, no_uuid},
      {"task with its UID", kerio, &Parser::ParseTask, task_with_uid, ""},
      {"Kerio note", kerio, &Parser::ParseNote, note, no_boundary},
      {"CommuniGate text note", communigate, &Parser::ParseNote, note, no_boundary},
      {"CommuniGate HTML note", communigate, &Parser::ParseNote, html_note, ""},
      {"Kerio card holding its picture", kerio, &Parser::ParseContact, kerio_photo_card, no_boundary},
      {"Kerio card without a picture", kerio, &Parser::ParseContact, plain_card, ""},
      {"CommuniGate card with a picture", communigate, &Parser::ParseContact, photo_card, no_boundary},
      {"CommuniGate card without a picture", communigate, &Parser::ParseContact, plain_card, ""},
  };
  test::FailingRandom failing;
  for (const Case& c : cases) {
    Decoded got = (c.parser.*c.convert)({kUid, c.raw});
    EXPECT_EQ(got.message.uid, kUid) << c.what;
    if (c.error.empty()) {
      EXPECT_FALSE(got.error) << c.what << ": " << got.error->message;
    } else {
      ASSERT_TRUE(got.error) << c.what;
      EXPECT_EQ(got.error->message, c.error) << c.what;
    }
  }
}

}  // namespace
}  // namespace kvr::parsers
