/*
 * Decodes sample items from KVR_MESSAGES_DIR and one generated item of five megabytes, and checks
 * the parts, date, hash and content that come out. The table cases and the large item then go
 * through ExpectStableRoundTrip, which serialises the message and decodes it again. Each test
 * decodes its own item and shares no state with the others.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "mime/decode.h"
#include "sample_items.h"
#include "support/files.h"

namespace kvr::mime {
namespace {

std::string ReadItem(const std::string& name) {
  // An unreadable file marks the test as failed but doesn't stop it here; DecodeResponse then gets
  // an empty string, returns an error, and the caller's ASSERT ends the test.
  auto bytes = test::TryReadFile(std::string(KVR_MESSAGES_DIR) + "/" + name);
  EXPECT_TRUE(bytes.has_value()) << name;
  return bytes.value_or("");
}

// Decoding the serialised form of a decoded item gives the same item and the
// same hash, and serialising it again gives the same bytes.
void ExpectStableRoundTrip(const Message& first) {
  std::string bytes = first.GetMessage();
  Decoded again = DecodeResponse(bytes, first.uid);
  ASSERT_FALSE(again.error.has_value()) << again.error->message;
  EXPECT_EQ(again.message.hash, first.hash);
  EXPECT_EQ(again.message.parts, first.parts);
  EXPECT_EQ(again.message.body, first.body);
  EXPECT_EQ(again.message.date, first.date);
  EXPECT_EQ(again.message.GetMessage(), bytes);
}

// An item that isn't multipart has 0 parts. The content type is compared as a prefix, so
// parameters may follow it, and the date keeps the offset the item was sent with.
struct CorpusCase {
  const char* file;
  std::size_t parts;
  const char* content_type;
  const char* date;
  const char* contains;  // in the body, or in one of the parts' bodies
};

class CorpusTest : public testing::TestWithParam<CorpusCase> {};

TEST_P(CorpusTest, DecodesAndRoundTrips) {
  const CorpusCase& c = GetParam();
  Decoded d = DecodeResponse(ReadItem(c.file), 1000);
  ASSERT_FALSE(d.error.has_value()) << d.error->message;
  const Message& m = d.message;
  EXPECT_EQ(m.parts.size(), c.parts) << m;
  EXPECT_TRUE(m.header.Get("content-type").starts_with(c.content_type)) << m.header;
  EXPECT_EQ(m.date.InternalDate(), c.date);
  EXPECT_EQ(m.hash, m.CalculateHash().value());
  bool found = m.body.find(c.contains) != std::string::npos;
  for (const Message& p : m.parts) found = found || p.body.find(c.contains) != std::string::npos;
  EXPECT_TRUE(found) << c.contains;
  for (const Message& p : m.parts) {
    // Decoding a quoted-printable part also removes this field. If it stayed, the second decode of
    // the round trip would decode plain text again.
    EXPECT_FALSE(p.header.Get("Content-Transfer-Encoding") == "quoted-printable") << p.header;
  }
  ExpectStableRoundTrip(m);
}

INSTANTIATE_TEST_SUITE_P(
    Items, CorpusTest,
    testing::Values(
        CorpusCase{"contact-photo.eml", 2, "multipart/mixed", "12-Mar-2024 09:15:27 +0100",
                   "EMAIL;TYPE=INTERNET,WORK:ada@example.com\r\nTEL"},
        CorpusCase{"contact-vcard21.eml", 0, "text/x-vcard", "05-Jan-2023 17:02:00 +0000",
                   "NOTE;ENCODING=QUOTED-PRINTABLE:Line one=0D=0A=\r\nLine two"},
        CorpusCase{"event.eml", 0, "text/calendar", "06-Mar-2024 14:00:00 -0500", "TRIGGER:-PT15M"},
        CorpusCase{
            "event-multipart-qp.eml", 2, "multipart/alternative", "07-Mar-2024 08:30:00 +0000",
            "SUMMARY:Caf\xc3\xa9 meeting with a rather long summary line that needs a soft line break\n"},
        CorpusCase{"task.eml", 0, "text/calendar", "01-Dec-2023 10:00:00 +0200", "BEGIN:VTODO"},
        CorpusCase{
            "note-alternative.eml", 2, "multipart/alternative", "04-Sep-2023 12:34:56 +0000",
            "content=\"text/html; charset=utf-8\"></head><body>Shopping<br><br>milk, eggs, cr\xc3\xa8me"},
        CorpusCase{"note-kerio.eml", 0, "text/plain", "02-Sep-2023 07:00:00 +0000",
                   "TEXT:First idea\\nSecond idea"}),
    [](const testing::TestParamInfo<CorpusCase>& info) {
      // gtest accepts only letters, digits and underscores here, so contact-photo.eml becomes
      // contactphoto. The resulting names must differ from one another.
      std::string name = info.param.file;
      name = name.substr(0, name.find('.'));
      std::erase(name, '-');
      return name;
    });

TEST(CorpusTest, PhotoPartKeepsBase64AndItsField) {
  Decoded d = DecodeResponse(ReadItem("contact-photo.eml"), 5);
  ASSERT_FALSE(d.error.has_value());
  ASSERT_EQ(d.message.parts.size(), 2u);
  const Message& photo = d.message.parts[1];
  EXPECT_EQ(photo.header.Get("Content-Transfer-Encoding"), "base64");
  EXPECT_EQ(photo.header.Get("Content-Id"), "<photo-1@example.com>");
  EXPECT_TRUE(photo.body.starts_with("/9j/4AAQ"));
  EXPECT_TRUE(photo.body.ends_with("/2Q=="));  // the last line, without the line break before the delimiter
  EXPECT_GT(photo.body.size(), 38000u);
}

TEST(CorpusTest, FiveMegabyteAttachment) {
  std::string item = samples::LargeAttachmentItem(5 * 1024 * 1024);
  Decoded d = DecodeResponse(item, 77);
  ASSERT_FALSE(d.error.has_value()) << d.error->message;
  ASSERT_EQ(d.message.parts.size(), 2u);
  EXPECT_EQ(d.message.parts[0].body, "See the attached file.");
  const std::string& data = d.message.parts[1].body;
  // Three bytes become four characters, rounded up: 5242880 bytes give 6990508. Lines hold 76
  // characters, and the last has no line break after it, hence chars - 1: 91980 breaks of two
  // bytes, 7174468 in all.
  std::size_t chars = (5 * 1024 * 1024 + 2) / 3 * 4;
  EXPECT_EQ(data.size(), chars + (chars - 1) / 76 * 2);
  ExpectStableRoundTrip(d.message);
}

}  // namespace
}  // namespace kvr::mime
