#include "vcard/decoder.h"
#include "vcard/encoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvr::vcard {
namespace {

using ::testing::ElementsAre;

struct LineCase {
  std::string line;
  std::string name;
  std::string group;
  std::string value;
  // Expected parameters; an empty map with has_params false means "absent".
  bool has_params;
  std::map<std::string, std::vector<std::string>> params;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.line; }

class VCardParseLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(VCardParseLineTest, ReadsNameGroupParamsAndValue) {
  const LineCase& c = GetParam();
  Result<ParsedLine> r = ParseLine(c.line);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->name, c.name);
  EXPECT_EQ(r->field->group, c.group);
  EXPECT_EQ(r->field->value, c.value);
  ASSERT_EQ(r->field->params.has_value(), c.has_params);
  if (c.has_params) {
    std::map<std::string, std::vector<std::string>> got(r->field->params->begin(), r->field->params->end());
    EXPECT_EQ(got, c.params);
  }
}

INSTANTIATE_TEST_SUITE_P(
    CardLines, VCardParseLineTest,
    ::testing::Values(
        LineCase{"item1.TEL;TYPE=WORK,VOICE;TYPE=pref:+1 555",
                 "TEL",
                 "item1",
                 "+1 555",
                 true,
                 {{"TYPE", {"WORK", "VOICE", "pref"}}}},
        LineCase{"note:a\\,b\\nc", "NOTE", "", "a,b\nc", false, {}},
        // Only \\ \n \, are escapes; \; \N \t stay as written.
        LineCase{"NOTE:a\\;b\\Nc\\td\\\\e", "NOTE", "", "a\\;b\\Nc\\td\\e", false, {}},
        LineCase{"X;P=\"x,y\":v:w;z", "X", "", "v:w;z", true, {{"P", {"x", "y"}}}},
        LineCase{"X;P=\"a;b:c\";Q=1:v", "X", "", "v", true, {{"P", {"a;b:c"}}, {"Q", {"1"}}}},
        // C-style escapes inside quotes: \" \t \x41 \101 \u00e9.
        LineCase{"X;P=\"q\\\"t\\tA\\x41\\101\\u00e9\":v", "X", "", "v", true, {{"P", {"q\"t\tAAA\xC3\xA9"}}}},
        LineCase{"TEL;HOME;TYPE=CELL:1", "TEL", "", "1", true, {{"TYPE", {"CELL"}}}},
        // A bare name right before ":" (vCard 2.1) is kept as a TYPE value.
        LineCase{"TEL;HOME:123", "TEL", "", "123", true, {{"TYPE", {"HOME"}}}},
        LineCase{"TEL;TYPE=HOME;PREF:123", "TEL", "", "123", true, {{"TYPE", {"HOME", "PREF"}}}},
        LineCase{"TEL;WORK,FAX:1", "TEL", "", "1", true, {{"TYPE", {"WORK", "FAX"}}}},
        LineCase{"tel;type=home;Type=Work:1", "TEL", "", "1", true, {{"TYPE", {"home", "Work"}}}},
        LineCase{"X;P=:v", "X", "", "v", true, {{"P", {""}}}},
        LineCase{"X;P=a,,b:v", "X", "", "v", true, {{"P", {"a", "", "b"}}}},
        // Split at "," before unescaping: a backslash-comma still splits.
        LineCase{"X;P=a\\,b:v", "X", "", "v", true, {{"P", {"a\\", "b"}}}},
        // Parameter value unescaping: \n becomes LF.
        LineCase{"X;P=a\\nb:v", "X", "", "v", true, {{"P", {"a\nb"}}}},
        LineCase{"X;P=", "X", "", "", true, {{"P", {}}}},
        LineCase{"X;P=v", "X", "", "", true, {{"P", {"v"}}}},
        LineCase{"URL:http://x.org/a.b", "URL", "", "http://x.org/a.b", false, {}},
        LineCase{"a.b.c:v", "B.C", "a", "v", false, {}}, LineCase{"X:", "X", "", "", false, {}},
        LineCase{":v", "", "", "v", false, {}},
        LineCase{std::string("X:a\rb\0c", 7), "X", "", std::string("a\rb\0c", 5), false, {}}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return "Line" + std::to_string(info.index); });

TEST(VCardParseLine, RejectsMalformedLines) {
  struct Case {
    std::string line;
    std::string_view error;
  };
  const Case cases[] = {
      {"", kErrInvalidKey},
      {"no separators here", kErrInvalidKey},
      {"g.NOSEP", kErrInvalidKey},
      {" X:1", kErrInvalidKey},
      {"\tg.X:1", kErrInvalidKey},
      {"X;HOME", kErrMalformedParams},
      {"X;A=1;B", kErrMalformedParams},
      {"X;P=\"open:v", kErrMalformedQuoted},
      {"X;P=\"x\"y:v", kErrMalformedQuoted},
      {"X;P=\"x\"", kErrMalformedQuoted},
      {"X;P=\"bad\\q\":v", kErrInvalidEscape},
      {"X;P=\"bad\\x4\":v", kErrInvalidEscape},
      {"X;P=\"bad\\400\":v", kErrInvalidEscape},
      {"X;P=\"bad\\ud800\":v", kErrInvalidEscape},
  };
  for (const Case& c : cases) {
    Result<ParsedLine> r = ParseLine(c.line);
    ASSERT_FALSE(r.has_value()) << c.line;
    EXPECT_EQ(r.error().message, c.error) << c.line;
  }
}

TEST(VCardUnescape, LeftToRightWithoutOverlap) {
  EXPECT_EQ(UnescapeValue("\\\\n"), "\\n");
  EXPECT_EQ(UnescapeValue("\\\\\\n"), "\\\n");
  EXPECT_EQ(UnescapeValue("end\\"), "end\\");
  EXPECT_EQ(UnescapeValue("\\,\\,"), ",,");
}

Result<Card> DecodeOne(std::string_view text) {
  Decoder d(text);
  return d.Decode();
}

TEST(VCardDecoder, UnfoldsWithOneWhitespaceByte) {
  struct Case {
    std::string text;
    std::string note;
  };
  const Case cases[] = {
      {"BEGIN:VCARD\r\nNOTE:abc\r\n def\r\nEND:VCARD\r\n", "abcdef"},
      {"BEGIN:VCARD\r\nNOTE:abc\r\n  def\r\nEND:VCARD\r\n", "abc def"},
      {"BEGIN:VCARD\r\nNOTE:abc\r\n\tdef\r\n g\r\nEND:VCARD\r\n", "abcdefg"},
      {"BEGIN:VCARD\nNOTE:abc\n def\nEND:VCARD", "abcdef"},
      // Any run of CR and LF ends a physical line; the CRs are dropped.
      {"BEGIN:VCARD\r\r\nNOTE:a\r\r\n b\nEND:VCARD", "ab"},
  };
  for (const Case& c : cases) {
    Result<Card> card = DecodeOne(c.text);
    ASSERT_TRUE(card.has_value()) << card.error();
    EXPECT_EQ(card->Value("NOTE"), c.note) << c.text;
  }
}

// A folded line reads as the same line unfolded, wherever it is folded
// (the value of a folded line is unescaped in the buffer it was unfolded
// into, that of an unfolded one from a view of the input): one fold at
// every position, and two folds at every pair of positions.
TEST(VCardDecoder, FoldedLinesReadAsUnfoldedAtEverySplit) {
  const std::string lines[] = {
      "item1.NOTE;LANGUAGE=en;X-P=\"q;:\";Y=b,c:a\\nb\\\\c\\,d\\Ne\\",
      "TEL;HOME:+1 555",
      "X-EMPTY:",
      "NOTE:\\\\\\n\\,\\,\\\\",
  };
  auto expect_as_unfolded = [](const std::string& line, const std::string& folded) {
    Result<ParsedLine> want = ParseLine(line);
    ASSERT_TRUE(want.has_value()) << line;
    // A folded line before and after: each one takes the unfolding buffer.
    Result<Card> card =
        DecodeOne("BEGIN:VCARD\r\nFN:a\r\n b\r\n" + folded + "\r\nORG:c\r\n\td\r\nEND:VCARD\r\n");
    ASSERT_TRUE(card.has_value()) << card.error();
    FieldPtr got = card->Get(want->name);
    ASSERT_TRUE(got) << folded;
    EXPECT_EQ(*got, *want->field) << folded;
    EXPECT_EQ(card->Value("FN"), "ab") << folded;
    EXPECT_EQ(card->Value("ORG"), "cd") << folded;
  };
  for (const std::string& line : lines) {
    for (size_t i = 1; i < line.size(); ++i) {
      expect_as_unfolded(line, line.substr(0, i) + "\r\n " + line.substr(i));
      for (size_t k = i + 1; k < line.size(); ++k) {
        expect_as_unfolded(line,
                           line.substr(0, i) + "\r\n\t" + line.substr(i, k - i) + "\r\n " + line.substr(k));
      }
    }
  }
}

// A folded line that does not parse is skipped and leaves the next folded
// line intact.
TEST(VCardDecoder, FoldedBadLineThenFoldedGoodLine) {
  Result<Card> card = DecodeOne("BEGIN:VCARD\r\nX;P=\"op\r\n en:v\r\nNOTE:a\\\r\n nb\r\nEND:VCARD\r\n");
  ASSERT_TRUE(card.has_value()) << card.error();
  EXPECT_FALSE(card->Get("X"));
  EXPECT_EQ(card->Value("NOTE"), "a\nb");
}

TEST(VCardDecoder, ReadsOneCardPerCallThenEOF) {
  std::string text =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:One\r\nEND:VCARD\r\n"
      "\r\n"
      "begin:vcard\r\nFN:Two\r\nTEL:1\r\nTEL:2\r\nEnd:Vcard";
  Decoder d(text);
  Result<Card> one = d.Decode();
  ASSERT_TRUE(one.has_value()) << one.error();
  EXPECT_EQ(one->Value("FN"), "One");
  EXPECT_EQ(one->Value("VERSION"), "3.0");
  EXPECT_FALSE(one->Get("BEGIN"));
  EXPECT_FALSE(one->Get("END"));
  Result<Card> two = d.Decode();
  ASSERT_TRUE(two.has_value()) << two.error();
  EXPECT_EQ(two->Value("FN"), "Two");
  EXPECT_THAT(two->Values("TEL"), ElementsAre("1", "2"));
  Result<Card> end = d.Decode();
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(IsEndOfInput(end.error()));
  EXPECT_EQ(end.error().message, "EOF");
}

TEST(VCardDecoder, SkipsBadLinesAndKeepsNestedBegin) {
  std::string text =
      "\r\n"
      "garbage without separators\r\n"
      "BEGIN:VCARD\r\n"
      "\r\n"
      "X;HOME\r\n"
      "X;P=\"open:v\r\n"
      "BEGIN:VCARD\r\n"
      "FN:Kept\r\n"
      "END:VCARD\r\n"
      "FN:never read\r\n";
  Result<Card> card = DecodeOne(text);
  ASSERT_TRUE(card.has_value()) << card.error();
  EXPECT_EQ(card->Values("FN"), std::vector<std::string>{"Kept"});
  EXPECT_EQ(card->Values("BEGIN"), std::vector<std::string>{"VCARD"});
  EXPECT_FALSE(card->Get("X"));
}

TEST(VCardDecoder, NamesStartingWithABlankAreSkippedSoTheWrittenCardReadsBack) {
  // Either line would give a property whose written line starts with a
  // blank: a continuation of BEGIN:VCARD, which spoils the whole card.
  const char* lines[] = {
      "\r\n  X:b\r\n",  // an empty line continued: the name " X"
      ". X:b\r\n",      // an empty group: the name " X" written without one
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    std::string text = std::string("BEGIN:VCARD\r\nFN:a\r\n") + line + "NOTE:c\r\nEND:VCARD\r\n";
    Result<Card> card = DecodeOne(text);
    ASSERT_TRUE(card.has_value()) << card.error();
    EXPECT_EQ(card->Fields().size(), 2u);
    std::string out = EncodeToString(*card);
    Result<Card> back = DecodeOne(out);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->Value("FN"), "a");
    EXPECT_EQ(back->Value("NOTE"), "c");
  }
}

TEST(VCardDecoder, CardLevelFaults) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"FN:before\r\nBEGIN:VCARD\r\nEND:VCARD\r\n", std::string(kErrNoBegin)},
      {"BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", std::string(kErrInvalidBegin)},
      {"BEGIN:VCARD\r\nFN:x\r\nEND:VCALENDAR\r\n", std::string(kErrInvalidEnd)},
      {"BEGIN:VCARD\r\nFN:x\r\n", std::string(kErrNoEnd)},
      {"BEGIN:VCARD", std::string(kErrNoEnd)},
      {"", "EOF"},
      {"\r\n\r\n", "EOF"},
      {"junk\r\nmore junk", "EOF"},
  };
  for (const Case& c : cases) {
    Result<Card> card = DecodeOne(c.text);
    ASSERT_FALSE(card.has_value()) << c.text;
    EXPECT_EQ(card.error().message, c.error) << c.text;
    EXPECT_EQ(IsEndOfInput(card.error()), c.error == "EOF") << c.text;
  }
}

}  // namespace
}  // namespace kvr::vcard
