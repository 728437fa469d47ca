#include "vcard/version_convertor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "vcard/decoder.h"

namespace kvr::vcard {
namespace {

using ::testing::AnyOf;

// The converted text, or the error's message after "error: ".
std::string Text(const Result<std::string>& r) { return r ? *r : "error: " + r.error().message; }

TEST(VCardRecomposeLine, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"VERSION:2.1", "VERSION:3.0"},
      {"VERSION:2.0", "VERSION:3.0"},
      {"version: 2.1 ", "version:3.0"},
      {"VERSION:3.0", "VERSION:3.0"},
      {"VERSION:4.0", "VERSION:4.0"},
      {"TEL;WORK;VOICE:+1 555 0100", "TEL;TYPE=WORK,VOICE:+1 555 0100"},
      {"tel;type=home:1", "tel;TYPE=HOME:1"},
      {"EMAIL;INTERNET;PREF:x", "EMAIL;TYPE=INTERNET,PREF:x"},
      {"EMAIL;TYPE=work;CHARSET=UTF-8:x", "EMAIL;TYPE=WORK:x"},
      {"item1.TEL;HOME:1", "item1.TEL:1"},
      {"TEL;GIF:1", "TEL;TYPE=GIF,GIF:1"},
      {"TEL;A=B=C:1", "TEL;TYPE=A=B=C:1"},
      {"PHOTO;JPEG;BASE64:abc", "PHOTO;ENCODING=B;TYPE=JPEG:abc"},
      {"PHOTO;ENCODING=BASE64;TYPE=JPEG:abc", "PHOTO;ENCODING=B;TYPE=JPEG:abc"},
      {"PHOTO;ENCODING=B;VALUE=URL:http://x", "PHOTO:http://x"},
      {"PHOTO;TYPE=gif:abc", "PHOTO;TYPE=GIF:abc"},
      {"ADR;HOME:;;Main St 1;Town", "ADR:;;Main St 1;Town"},
      {"N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:M=C3=BCnz;Ada", "N:M\xC3\xBCnz;Ada"},
      // Raw 8-bit bytes next to escapes survive the lenient decoding.
      {"NOTE;QUOTED-PRINTABLE:Caf=C3=A9 \xC3\xBC", "NOTE:Caf\xC3\xA9 \xC3\xBC"},
      // Decoded line breaks come back as backslash-n (after CR).
      {"NOTE;ENCODING=QUOTED-PRINTABLE:a=0D=0Ab", "NOTE:a\r\\nb"},
      {"NOTE:  x ", "NOTE:x"},
      {"  NOTE ; HOME :x", "NOTE :x"},
      {"", ""},
      {"no colon here", "no colon here"},
      {" =C3=BC", " =C3=BC"},
      {"X-LONG;CHARSET=ISO-8859-1:a:b;c", "X-LONG:a:b;c"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(recomposeLine(c.in)), c.out) << c.in;
}

TEST(VCardConvertV2ToV3, SplitsAtCRLFAndUnfoldsKeepingTheSpace) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"BEGIN:VCARD\r\nVERSION:2.1\r\nNOTE:abc\r\n def\r\nEND:VCARD\r\n",
       "BEGIN:VCARD\r\nVERSION:3.0\r\nNOTE:abc def\r\nEND:VCARD"},
      {"BEGIN:VCARD\r\nEND:VCARD", "BEGIN:VCARD\r\nEND:VCARD"},
      // A tab does not continue a line; a lone LF does not split.
      {"A:1\r\n\tB:2\nC:3\r\n", "A:1\r\n\tB:2\nC:3"},
      // Empty lines before the first output line leave no trace, later ones
      // stay.
      {"\r\n\r\nA:1\r\n\r\nB:2\r\n\r\n", "A:1\r\n\r\nB:2\r\n"},
      // A leading continuation starts the first line.
      {" X:1\r\n 2", "X:1 2"},
      // A quoted-printable soft line break is not joined.
      {"NOTE;ENCODING=QUOTED-PRINTABLE:a=\r\n=C3=BC\r\nEND:VCARD", "NOTE:a\r\n=C3=BC\r\nEND:VCARD"},
      {"", ""},
      {"\r\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(ConvertV2ToV3(c.in)), c.out) << c.in;
}

TEST(VCardConvertV2ToV3, OutputReadsAsThreeZero) {
  const std::string in =
      "BEGIN:VCARD\r\n"
      "VERSION:2.1\r\n"
      "N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:M=C3=BCller;Ada\r\n"
      "TEL;WORK;VOICE:+1 555 0100\r\n"
      "EMAIL;INTERNET;PREF:ada@example.com\r\n"
      "NOTE;ENCODING=QUOTED-PRINTABLE:line one=0D=0Aline two\r\n"
      "END:VCARD\r\n";
  Result<std::string> out = ConvertV2ToV3(in);
  ASSERT_TRUE(out.has_value()) << out.error();
  Decoder d(*out);
  Result<Card> card = d.Decode();
  ASSERT_TRUE(card.has_value()) << card.error();
  EXPECT_EQ(card->Value("VERSION"), "3.0");
  EXPECT_EQ(card->Value("N"), "M\xC3\xBCller;Ada");
  EXPECT_EQ(card->Value("NOTE"), "line one\r\nline two");
  ASSERT_TRUE(card->Get("TEL"));
  EXPECT_THAT(card->Get("TEL")->Types(), ::testing::ElementsAre("work", "voice"));
  EXPECT_EQ(card->PreferredValue("EMAIL"), "ada@example.com");
}

// A value that holds % ^ # and @ takes another escape character; only a
// value holding every candidate fails, as an error of this card.
TEST(VCardConvertV2ToV3, EscapeCharacterBeyondTheFirstFour) {
  EXPECT_EQ(Text(ConvertV2ToV3("NOTE;QUOTED-PRINTABLE:100% ^up #1 @home =3D=0D=0Adone\r\n")),
            "NOTE:100% ^up #1 @home =\r\\ndone");
  // Without the quoted-printable marker the value is never decoded.
  EXPECT_EQ(Text(ConvertV2ToV3("NOTE:%^#@=41\r\n")), "NOTE:%^#@=41");

  std::string every;
  for (char c = '!'; c <= '~'; ++c) every += c;
  EXPECT_EQ(Text(ConvertV2ToV3("FN:A\r\nNOTE;QUOTED-PRINTABLE:" + every + "\r\nEND:VCARD")),
            "error: Failed to find a suitable escape character");
}

}  // namespace
}  // namespace kvr::vcard
