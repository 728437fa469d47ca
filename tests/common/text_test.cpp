#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/hex.h"
#include "common/text.h"

namespace kvr::common {
namespace {

using namespace std::literals;

// Only A-Z and a-z change case: a NUL, UTF-8 bytes and punctuation next to
// the letters in the ASCII table ('@', '[', '`', '{') stay as they are.
TEST(CommonText, CaseMapsOnlyAsciiLetters) {
  const std::string mixed = "aZ@[`{09\xc3\xa9\0x"s;
  EXPECT_EQ(Upper(mixed), "AZ@[`{09\xc3\xa9\0X"s);
  EXPECT_EQ(Lower(mixed), "az@[`{09\xc3\xa9\0x"s);
  EXPECT_TRUE(EqualFold("Content-TYPE", "content-type"));
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_FALSE(EqualFold("inbox", "inbo"));
  EXPECT_FALSE(EqualFold("@", "`"));  // 0x40 and 0x60 differ by the case bit
  EXPECT_FALSE(EqualFold("[", "{"));
  EXPECT_FALSE(EqualFold("\xc3\xa9", "\xc3\x89"));
}

TEST(CommonText, PrintableEscapesOnlyControlBytes) {
  EXPECT_EQ(Printable("u1@example.com"), "u1@example.com");
  EXPECT_EQ(Printable("a\nb\r\tc\x1b[2J\x7f"), "a\\x0Ab\\x0D\\x09c\\x1B[2J\\x7F");
  EXPECT_EQ(Printable(std::string("\0", 1)), "\\x00");
  // Bytes above 127 (UTF-8 names) and backslashes stay as they are.
  EXPECT_EQ(Printable("j\xc3\xbcrgen\\x"), "j\xc3\xbcrgen\\x");
}

TEST(CommonText, TrimCutsOnlyTheGivenBytesAtTheEnds) {
  struct Case {
    std::string_view in, cut, both, left, right;
  } cases[] = {
      {" \t a b \r\n", kSpaces, "a b", "a b \r\n", " \t a b"},
      {"\v\fx\v\f", kSpaces, "x", "x\v\f", "\v\fx"},
      {" \t x\r\n", kBlanks, "x\r\n", "x\r\n", " \t x\r\n"},
      {"x\r\n\r\n", kLineEnd, "x", "x\r\n\r\n", "x"},
      {"\" 1.2 \"", " \"", "1.2", "1.2 \"", "\" 1.2"},
      {"   ", kSpaces, "", "", ""},
      {"", kSpaces, "", "", ""},
      {"a\0"sv, kSpaces, "a\0"sv, "a\0"sv, "a\0"sv},  // NUL is no space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Trim(c.in, c.cut), c.both) << c.in;
    EXPECT_EQ(TrimLeft(c.in, c.cut), c.left) << c.in;
    EXPECT_EQ(TrimRight(c.in, c.cut), c.right) << c.in;
  }
}

TEST(CommonHex, EncodesEveryByteAndReadsDigitsBack) {
  EXPECT_EQ(Hex("\x00\x0f\x10\x7f\x80\xff"sv), "000f107f80ff");
  EXPECT_EQ(Hex("\xab\xcd"sv, HexCase::kUpper), "ABCD");
  EXPECT_EQ(Hex(""sv), "");
  std::string out = "=";
  AppendHex(out, 0x3d, HexCase::kUpper);
  EXPECT_EQ(out, "=3D");
  for (int b = 0; b < 256; ++b) {
    const std::string digits = Hex(std::string(1, static_cast<char>(b)));
    EXPECT_EQ(HexValue(digits[0]) * 16 + HexValue(digits[1]), b);
    const std::string upper = Upper(digits);
    EXPECT_EQ(HexValue(upper[0]) * 16 + HexValue(upper[1]), b);
  }
  for (char c : "gG/:@`"sv) EXPECT_EQ(HexValue(c), -1) << c;
}

}  // namespace
}  // namespace kvr::common
