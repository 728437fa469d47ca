#include "vcard/version_converter.h"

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
  for (const Case& c : cases) EXPECT_EQ(Text(RecomposeLine(c.in)), c.out) << c.in;
}

TEST(VCardConvertV2ToV3, SplitsAtCRLFAndUnfoldsKeepingTheBlank) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"BEGIN:VCARD\r\nVERSION:2.1\r\nNOTE:abc\r\n def\r\nEND:VCARD\r\n",
       "BEGIN:VCARD\r\nVERSION:3.0\r\nNOTE:abc def\r\nEND:VCARD"},
      {"BEGIN:VCARD\r\nEND:VCARD", "BEGIN:VCARD\r\nEND:VCARD"},
      // A tab continues a line as a space does, and stays; a lone LF does not
      // split.
      {"A:1\r\n\tB:2\nC:3\r\n", "A:1\tB:2\nC:3"},
      {"NOTE:abc\r\n\t def\r\n  ghi", "NOTE:abc\t def  ghi"},
      // Empty lines before the first output line leave no trace, later ones
      // stay.
      {"\r\n\r\nA:1\r\n\r\nB:2\r\n\r\n", "A:1\r\n\r\nB:2\r\n"},
      // A leading continuation starts the first line.
      {" X:1\r\n 2", "X:1 2"},
      // A quoted-printable soft line break joins the next line to the value.
      {"NOTE;ENCODING=QUOTED-PRINTABLE:a=\r\n=C3=BC\r\nEND:VCARD", "NOTE:a\xC3\xBC\r\nEND:VCARD"},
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

// Quoted-printable values as 2.1 writers break them: a line that ends in
// "=" goes on in the next one, whatever that starts with (RFC 2045, 6.7).
TEST(VCardConvertV2ToV3, JoinsQuotedPrintableSoftLineBreaks) {
  struct Case {
    std::string name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"note over two soft breaks",
       "NOTE;ENCODING=QUOTED-PRINTABLE:Bring the signed=\r\n contract and the=\r\n keys=2E\r\nFN:A",
       "NOTE:Bring the signed contract and the keys.\r\nFN:A"},
      {"address over three soft breaks",
       "ADR;HOME;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:;;Hauptstra=C3=9Fe 1=\r\n"
       "=0D=0AHinterhaus;M=C3=BC=\r\nnchen;;=\r\n80331;Germany\r\nFN:A",
       "ADR:;;Hauptstra\xC3\x9F"
       "e 1\r\\nHinterhaus;M\xC3\xBCnchen;;80331;Germany\r\nFN:A"},
      {"soft break right after an encoded line break",
       "NOTE;QUOTED-PRINTABLE:line one=0D=0A=\r\nline two=0D=0A=\r\nline three\r\nFN:A",
       "NOTE:line one\r\\nline two\r\\nline three\r\nFN:A"},
      {"soft break inside an encoded line break", "NOTE;QUOTED-PRINTABLE:one=0D=\r\n=0Atwo\r\nFN:A",
       "NOTE:one\r\\ntwo\r\nFN:A"},
      {"blanks after the soft break", "NOTE;QUOTED-PRINTABLE:a= \t\r\nb\r\nFN:A", "NOTE:ab\r\nFN:A"},
      {"continuation that starts with a tab is text", "NOTE;QUOTED-PRINTABLE:a=\r\n\tb\r\nFN:A",
       "NOTE:a\tb\r\nFN:A"},
      {"continuation that looks like a property", "NOTE;QUOTED-PRINTABLE:Agenda=\r\nTEL:1\r\nFN:A",
       "NOTE:AgendaTEL:1\r\nFN:A"},
      {"first line of the card", "NOTE;QUOTED-PRINTABLE:a=\r\nb", "NOTE:ab"},
      {"text ends after the soft break", "NOTE;QUOTED-PRINTABLE:a=\r\n", "NOTE:a"},
      {"empty line ends the value", "NOTE;QUOTED-PRINTABLE:a=\r\n\r\nFN:A", "NOTE:a\r\nFN:A"},
      // The card's end is never taken into a value.
      {"soft break before END", "NOTE;QUOTED-PRINTABLE:a=\r\nEND:VCARD\r\n", "NOTE:a\r\nEND:VCARD"},
      {"soft break before END in any case", "NOTE;QUOTED-PRINTABLE:a=\r\nend:vcard \r\n",
       "NOTE:a\r\nend:vcard"},
      // Only a quoted-printable value has soft breaks, and only in its value.
      {"plain value ending in =", "NOTE:a=\r\nFN:A", "NOTE:a=\r\nFN:A"},
      {"base64 value ending in =", "PHOTO;ENCODING=BASE64:QUJD=\r\nFN:A", "PHOTO;ENCODING=B:QUJD=\r\nFN:A"},
      {"= in the parameters only", "NOTE;ENCODING=QUOTED-PRINTABLE\r\nFN:A",
       "NOTE;ENCODING=QUOTED-PRINTABLE\r\nFN:A"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(ConvertV2ToV3(c.in)), c.out) << c.name;
}

TEST(VCardConvertV2ToV3, SoftBreaksReadAsThreeZero) {
  const std::string in =
      "BEGIN:VCARD\r\n"
      "VERSION:2.1\r\n"
      "N:Doe;John\r\n"
      "NOTE;ENCODING=QUOTED-PRINTABLE:First line=0D=0A=\r\n"
      "second line=0D=0A=\r\n"
      "third line\r\n"
      "ADR;WORK;ENCODING=QUOTED-PRINTABLE:;;1 Long Stree=\r\n"
      "t;Springfi=\r\n"
      "eld;;12345;USA\r\n"
      "END:VCARD\r\n";
  Result<std::string> out = ConvertV2ToV3(in);
  ASSERT_TRUE(out.has_value()) << out.error();
  Decoder d(*out);
  Result<Card> card = d.Decode();
  ASSERT_TRUE(card.has_value()) << card.error();
  EXPECT_EQ(card->Value("NOTE"), "First line\r\nsecond line\r\nthird line");
  EXPECT_EQ(card->Value("ADR"), ";;1 Long Street;Springfield;;12345;USA");
  EXPECT_EQ(card->Value("N"), "Doe;John");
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
