/*
 * Pins down the quoted-printable encoder and two decoders with tables of exact bytes and with
 * random input. AsQuotedPrintable writes CR LF line ends and breaks long lines;
 * DecodeQuotedPrintable is strict and hands out what it decoded before a failure; DecodeBadQP
 * accepts raw bytes and damaged endings, and fails when no character is free to serve as its
 * escape. The random test joins the first two: strict decoding of encoder output must give back
 * the input with normalised line breaks.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "tools/tools.h"

namespace kvr::tools {
namespace {

using namespace std::string_literals;

struct EncodeCase {
  const char* name;
  std::string in;
  std::string out;
};

class EncodeTest : public testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTest, WritesExactBytes) { EXPECT_EQ(AsQuotedPrintable(GetParam().in), GetParam().out); }

// Text stops at 75 characters, leaving column 76 for the "=" of a soft break, even when only one
// more character follows. Triplets are not split: 72 letters and =FF end at 75, but after 73
// letters =FF would end at 76 and moves to the next line. Blanks become =20 or =09 only at the end
// of a line or of the input. The s suffix on the control bytes keeps the leading NUL in the
// string.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeTest,
    testing::Values(
        EncodeCase{"Empty", "", ""}, EncodeCase{"Example", "Caf\xE9 \nx=", "Caf=E9=20\r\nx=3D"},
        EncodeCase{"HundredLetters", std::string(100, 'a'),
                   std::string(75, 'a') + "=\r\n" + std::string(25, 'a')},
        EncodeCase{"SeventyFiveFit", std::string(75, 'a'), std::string(75, 'a')},
        EncodeCase{"SeventySixBreak", std::string(76, 'a'), std::string(75, 'a') + "=\r\na"},
        EncodeCase{"TripletEndsAt75", std::string(72, 'a') + "\xFF", std::string(72, 'a') + "=FF"},
        EncodeCase{"TripletWouldEndAt76", std::string(73, 'a') + "\xFF", std::string(73, 'a') + "=\r\n=FF"},
        EncodeCase{"EqualsSigns", std::string(26, '='),
                   [] {
                     // 25 triplets of three characters fill 75 columns exactly, so the 26th goes
                     // behind a soft break.
                     std::string s;
                     for (int i = 0; i < 25; ++i) s += "=3D";
                     return s + "=\r\n=3D";
                   }()},
        EncodeCase{"LineBreakForms", "a\nb\r\nc\rd", "a\r\nb\r\nc\r\nd"},
        EncodeCase{"CrCrLf", "a\r\r\nb", "a\r\n\r\nb"}, EncodeCase{"LfCr", "\n\r", "\r\n\r\n"},
        EncodeCase{"CrThenByteThenLf", "\r\x01\n", "\r\n=01\r\n"},
        EncodeCase{"TrailingSpaceBeforeBreak", "line \nnext", "line=20\r\nnext"},
        EncodeCase{"TrailingTabAtEnd", "tab\t", "tab=09"}, EncodeCase{"InnerBlanksLiteral", "a \tb", "a \tb"},
        EncodeCase{"SpaceOnlyLine", " \r\n", "=20\r\n"},
        EncodeCase{"TrailingSpaceAt76", std::string(75, 'a') + " ", std::string(75, 'a') + "=\r\n=20"},
        EncodeCase{"TrailingSpaceAt75", std::string(74, 'a') + " ", std::string(74, 'a') + "=\r\n=20"},
        EncodeCase{"ControlAndHighBytes", "\x00\x7f\x80"s, "=00=7F=80"},
        EncodeCase{"EndsWithLineBreak", "x\n", "x\r\n"}),
    [](const testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.name); });

// Encoding then decoding gives back the input with every line break turned
// into CR LF, and no output line is longer than 76 characters.
TEST(EncodeTest, RoundTripsRandomBytesWithinLineLimit) {
  // The fixed seed gives the same 300 inputs on each run, so a failure can be repeated.
  std::mt19937 rng(20261215);
  // About one byte in three comes from this set, which makes blanks, equals signs and line breaks
  // meet often; the others can be any of the 256 values.
  const std::string alphabet = "ab =\t\r\n\x01\xff~!.";
  for (int round = 0; round < 300; ++round) {
    std::string in;
    std::size_t len = rng() % 400;
    for (std::size_t i = 0; i < len; ++i) {
      // Mostly letters, with every kind of special byte mixed in.
      in.push_back(rng() % 3 == 0 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng() % 256));
    }
    std::string normalised;
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '\r' || in[i] == '\n') {
        // CR LF counts as one break and so does a lone CR or LF: "\r\r\n" gives two.
        if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') ++i;
        normalised += "\r\n";
      } else {
        normalised.push_back(in[i]);
      }
    }
    std::string encoded = AsQuotedPrintable(in);
    std::size_t start = 0;
    // The <= lets the piece behind a final CR LF be checked too, though it is empty; start then
    // passes the size and the loop ends.
    while (start <= encoded.size()) {
      std::size_t end = encoded.find("\r\n", start);
      if (end == std::string::npos) end = encoded.size();
      ASSERT_LE(end - start, 76u) << testing::PrintToString(encoded);
      start = end + 2;
    }
    auto decoded = DecodeQuotedPrintable(encoded);
    ASSERT_TRUE(decoded.has_value()) << decoded.error() << " for " << testing::PrintToString(encoded);
    EXPECT_EQ(*decoded, normalised);
  }
}

struct DecodeCase {
  const char* name;
  std::string in;
  bool ok;
  std::string out;  // the result, or the bytes decoded before the failure
};

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, DecodesOrFailsWithPartialOutput) {
  const DecodeCase& c = GetParam();
  // A marker that shows whether partial was written: it must survive a success and be replaced on
  // failure.
  std::string partial = "untouched";
  auto got = DecodeQuotedPrintable(c.in, &partial);
  if (c.ok) {
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.out);
    EXPECT_EQ(partial, "untouched");
  } else {
    ASSERT_FALSE(got.has_value()) << testing::PrintToString(*got);
    EXPECT_FALSE(got.error().message.empty());
    EXPECT_EQ(partial, c.out);
  }
}

// A "=" that starts no hex pair stays as text, as in "a=zb=4", and one at the very end is dropped,
// unless it stands alone on its line. Decoding fails at a "=" before a bare CR, before another "="
// that ends the line, and before blanks that end the line. Blanks at a line's end without a "="
// are simply dropped. Failing cases list what came out before the bad spot, such as "ok\r\na" for
// the control byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeTest,
    testing::Values(DecodeCase{"Empty", "", true, ""}, DecodeCase{"UpperHex", "a=3Db", true, "a=b"},
                    DecodeCase{"LowerHex", "Caf=c3=a9", true, "Caf\xc3\xa9"},
                    DecodeCase{"SoftBreakCrLf", "soft=\r\nbreak", true, "softbreak"},
                    DecodeCase{"SoftBreakLf", "soft=\nbreak", true, "softbreak"},
                    DecodeCase{"SoftBreakAfterTrailingBlanks", "ab=  \t\r\ncd", false, "ab"},
                    DecodeCase{"TrailingBlanksDropped", "trail  \t\r\nx", true, "trail\r\nx"},
                    DecodeCase{"LfEndingKept", "l1\r\nl2\nl3", true, "l1\r\nl2\nl3"},
                    DecodeCase{"EqualsAtInputEnd", "end=", true, "end"},
                    DecodeCase{"LoneEqualsAtInputEnd", "x\r\n=", false, "x\r\n"},
                    DecodeCase{"EqualsNotEscape", "a=zb=4", true, "a=zb=4"},
                    DecodeCase{"EqualsBeforeCr", "a=\rb", false, "a"},
                    DecodeCase{"DoubleEqualsSoftBreak", "a==\r\nb", false, "a"},
                    DecodeCase{"EqualsThenCrAtInputEnd", "x=\r", false, "x"},
                    DecodeCase{"TabAndCrPassThrough", "x\ty\rz", true, "x\ty\rz"},
                    DecodeCase{"TrailingCrWithoutLf", "abc\r", true, "abc"},
                    DecodeCase{"ControlByte",
                               "ok\r\na\x01"
                               "b",
                               false, "ok\r\na"},
                    DecodeCase{"RawHighByte", "=41\xc3\xbc", false, "A"},
                    DecodeCase{"NulByte", "a\0b"s, false, "a"}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

struct BadQPCase {
  const char* name;
  std::string in;
  bool escape_lf;
  std::string out;
};

class DecodeBadQPTest : public testing::TestWithParam<BadQPCase> {};

TEST_P(DecodeBadQPTest, Decodes) {
  Result<std::string> got = DecodeBadQP(GetParam().in, GetParam().escape_lf);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, GetParam().out);
}

// Characters the text already uses come out unchanged, whichever one serves as the escape. With
// escape_lf each LF is written as a backslash and an n, and a raw LF also gains its CR, so
// "l1\nl2=0A" gives l1, CR, \n, l2, \n. A broken soft break cuts the text without an error:
// "ok==\nrest" gives "ok".
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeBadQPTest,
    testing::Values(
        BadQPCase{"RawBytesBesideEscapes", "Caf=C3=A9 \xC3\xBC", false, "Caf\xC3\xA9 \xC3\xBC"},
        BadQPCase{"PercentKept", "100% =3D", false, "100% ="},
        BadQPCase{"FirstThreeTaken", "%^#x=41", false, "%^#xA"},
        BadQPCase{"EqualsStartsNoEscape", "a=b", false, "a=b"},
        BadQPCase{"TrailingEqualsDropped", "text=", false, "text"},
        BadQPCase{"SoftBreakRemoved", "soft=\r\nbreak", false, "softbreak"},
        BadQPCase{"TrailingSpaceKept", "trail ", false, "trail "},
        BadQPCase{"LfBecomesCrLf", "l1\nl2", false, "l1\r\nl2"},
        BadQPCase{"EscapeLF", "l1\nl2=0A", true, "l1\r\\nl2\\n"},
        BadQPCase{"LongRawLine", std::string(200, 'x') + "\xff", false, std::string(200, 'x') + "\xff"},
        BadQPCase{"BrokenTailCut", "ok==\nrest", false, "ok"},
        BadQPCase{"CrIsLineBreak", "ok =\rrest", false, "ok rest"},
        // With all of % ^ # @ taken the escape comes from the other printable
        // characters.
        BadQPCase{"AllFourCandidates", "50% ^ #1 @x=41", false, "50% ^ #1 @xA"},
        BadQPCase{"AllFourAndExclamation", "%^#@!=3D=0D=0A", true, "%^#@!=\r\\n"},
        // Never a hex digit: the encoder writes those in the triplets of the
        // raw bytes, here =A0 (":" is the first free character after "/").
        BadQPCase{"NoHexDigitEscape", "%^#@!\"$&'()*+,-./=41\xA0", false, "%^#@!\"$&'()*+,-./A\xA0"},
        BadQPCase{"NoUpperHexLetterEscape",
                  "%^#@!\"$&'()*+,-./0123456789:;<>?GHIJKLMNOPQRSTUVWXYZ[\\]_`{|}~=41\xFB\xAC\xED\xBE", false,
                  "%^#@!\"$&'()*+,-./0123456789:;<>?GHIJKLMNOPQRSTUVWXYZ[\\]_`{|}~A\xFB\xAC\xED\xBE"}),
    [](const testing::TestParamInfo<BadQPCase>& info) { return std::string(info.param.name); });

// Only a text that holds every candidate fails, with an error value.
TEST(DecodeBadQPTest, FailsWhenNoEscapeCharacterIsFree) {
  // Holds the 94 printable ASCII characters from "!" to "~", each once.
  std::string every;
  for (char c = '!'; c <= '~'; ++c) every += c;
  Result<std::string> got = DecodeBadQP(every, false);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "Failed to find a suitable escape character");

  // Hex digits and "=" are no candidates: without them the text still fails,
  // and giving back any one other character makes it decode.
  std::string no_hex;
  // Digits and A to F are left out; a to f stay, since lower-case letters do serve as candidates.
  // The casts matter because the <cctype> functions are undefined for negative char values.
  for (char c : every) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::islower(static_cast<unsigned char>(c)))
      no_hex += c;
  }
  EXPECT_FALSE(DecodeBadQP(no_hex, false).has_value());
  for (char missing : std::string("%@!~az")) {
    // Starts from a fresh copy each time, so exactly one candidate is free.
    std::string text = no_hex;
    text.erase(text.find(missing), 1);
    EXPECT_TRUE(DecodeBadQP(text, false).has_value()) << missing;
  }
}

}  // namespace
}  // namespace kvr::tools
