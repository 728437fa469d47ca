#include "vcalendar/vcalendar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvr::vcalendar {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> Encoded(const VCalendar& cal) {
  std::vector<std::string> out;
  for (const FieldPtr& l : cal.Lines) out.push_back(EncodeLine(*l));
  return out;
}

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

struct ParseCase {
  std::string line;
  std::string tag;
  std::vector<Param> params;
  std::string value;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.line; }

class VCalParseLineTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(VCalParseLineTest, SplitsTagParamsAndValue) {
  const ParseCase& c = GetParam();
  Result<FieldPtr> f = ParseLine(c.line);
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ((*f)->Tag, c.tag);
  EXPECT_EQ((*f)->Params, c.params);
  EXPECT_EQ((*f)->Value, c.value);
}

INSTANTIATE_TEST_SUITE_P(
    CalLines, VCalParseLineTest,
    ::testing::Values(
        ParseCase{"BEGIN:VCALENDAR", "BEGIN", {}, "VCALENDAR"},
        ParseCase{"ORGANIZER:mailto:someone", "ORGANIZER", {}, "mailto:someone"},
        ParseCase{"ATTENDEE;CN=\"Team, Blue\";ROLE=CHAIR:mailto:blue",
                  "ATTENDEE",
                  {{"CN", "\"Team, Blue\""}, {"ROLE", "CHAIR"}},
                  "mailto:blue"},
        ParseCase{"RRULE:FREQ=MONTHLY;BYDAY=2MO", "RRULE", {}, "FREQ=MONTHLY;BYDAY=2MO"},
        ParseCase{"X;A=1;A=2:v", "X", {{"A", "1"}}, "v"},
        ParseCase{"X;P=\"a;b:c,d\":v", "X", {{"P", "\"a;b:c,d\""}}, "v"},
        ParseCase{"title:x", "title", {}, "x"},
        ParseCase{"X:", "X", {}, ""},
        ParseCase{"X;A=1", "X", {{"A", "1"}}, ""},
        ParseCase{"X;A=1:", "X", {{"A", "1"}}, ""},
        // The tag runs to the first ":" or ";" and may hold an LF.
        ParseCase{"A\nB:v", "A\nB", {}, "v"},
        // Leftmost-first matching of the parameter list: an empty value after
        // a good parameter ends the list and the rest becomes the value...
        ParseCase{"X;A=1;B=:v", "X", {{"A", "1"}}, ";B=:v"},
        // ...a parameter name may swallow a ";" before its "="...
        ParseCase{"X;A=1;B;C=2:v", "X", {{"A", "1"}, {"B;C", "2"}}, "v"},
        // ...and text after a closing quote is value text.
        ParseCase{"X;A=\"q\"z:v", "X", {{"A", "\"q\""}}, "z:v"},
        ParseCase{"X;A=b\"c:v", "X", {{"A", "b"}}, "\"c:v"},
        ParseCase{"DTSTART;TZID=Europe/Berlin:20200101T100000", "DTSTART", {{"TZID", "Europe/Berlin"}},
                  "20200101T100000"},
        ParseCase{std::string("X;A=\xff\x00:\x80v", 9), "X", {{"A", std::string("\xff\x00", 2)}}, "\x80v"}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return "Line" + std::to_string(info.index); });

TEST(VCalParseLine, RejectsUnparseableLines) {
  struct Case {
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      {"", "Unparseable \n"},
      {"no separator", "Unparseable no separator\n"},
      {":value", "Unparseable :value\n"},
      {";A=1:v", "Unparseable ;A=1:v\n"},
      {"X:a\nb", "Unparseable X:a\nb\n"},
      {"X;A=:v", "Unparseable params/value in X;A=:v\n"},
      {"X;A=;B=1:v", "Unparseable params/value in X;A=;B=1:v\n"},
      {"X;A=\"\":v", "Unparseable params/value in X;A=\"\":v\n"},
      {"X;A:v", "Unparseable params/value in X;A:v\n"},
      {"X;:v", "Unparseable params/value in X;:v\n"},
      {"X;A=\"open:v", "Unparseable params/value in X;A=\"open:v\n"},
  };
  for (const Case& c : cases) {
    Result<FieldPtr> f = ParseLine(c.line);
    ASSERT_FALSE(f.has_value()) << c.line;
    EXPECT_EQ(f.error().message, c.error);
  }
}

TEST(VCalField, ParamOperations) {
  Field f;
  f.Tag = "X";
  EXPECT_EQ(f.GetParam("A"), nullptr);
  f.SetParam("A", "1");
  f.SetParam("B", "2");
  f.SetParam("A", "3");  // already there: keeps 1
  f.SetParam("C", "4");
  EXPECT_EQ(f.Params, (std::vector<Param>{{"A", "1"}, {"B", "2"}, {"C", "4"}}));
  ASSERT_NE(f.GetParam("B"), nullptr);
  f.GetParam("B")->Value = "changed";
  EXPECT_EQ(EncodeLine(f), "X;A=1;B=changed;C=4:");
  f.DeleteParam("A");
  f.DeleteParam("nope");
  EXPECT_EQ(f.Params, (std::vector<Param>{{"B", "changed"}, {"C", "4"}}));
  EXPECT_EQ(f.GetParam("a"), nullptr);
}

TEST(VCalNew, RoundTripWithoutFinalCRLF) {
  VCalendar cal = NewVCalendar("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n");
  EXPECT_THAT(Encoded(cal), ElementsAre("BEGIN:VCALENDAR", "VERSION:2.0", "END:VCALENDAR"));
  EXPECT_EQ(cal.String(), "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR");
}

TEST(VCalNew, Unfolding) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"DESCRIPTION:Hel\r\n lo", {"DESCRIPTION:Hello"}},
      {"DESCRIPTION:Hello \r\n world", {"DESCRIPTION:Helloworld"}},
      {"A:1\r\n  2\r\n   3\r\nB:4", {"A:123", "B:4"}},
      // Only a space continues; spaces around every line are removed.
      {"  A:1  \r\n B:2 \r\nC:3", {"A:1B:2", "C:3"}},
      // A lone LF or CR does not end a physical line.
      {"A:1\rB:2\r\nC:3", {"A:1\rB:2", "C:3"}},
      // Outer CR, LF, tab and space are trimmed from the whole text first.
      {"\t\r\n A:1\r\nB:2 \t\r\n", {"A:1", "B:2"}},
      {"X;P=\"a, b\":v\r\nY;Q=\"c;d:e\":w", {"X;P=\"a, b\":v", "Y;Q=\"c;d:e\":w"}},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    VCalendar cal = NewVCalendar(c.text);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(Encoded(cal), ::testing::ElementsAreArray(c.lines)) << c.text;
    EXPECT_EQ(Count(out, "Failed to parse line: >"), 0u) << c.text;
  }
}

TEST(VCalNew, DropsBadLinesWithReports) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
    std::vector<std::string> dropped;
  };
  const Case cases[] = {
      {"A:1\r\n\r\nB:2", {"A:1", "B:2"}, {""}},
      // A tab does not continue a line: the tab stays in the next tag.
      {"A:1\r\n\tB:2\r\n\tjunk", {"A:1", "\tB:2"}, {"\tjunk"}},
      {"A:1\r\nX;A=:v\r\nB:2", {"A:1", "B:2"}, {"X;A=:v"}},
      // LF-only text is one line holding LFs, which cannot be parsed.
      {"A:1\nB:2\n", {}, {"A:1\nB:2"}},
      {"", {}, {""}},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    VCalendar cal = NewVCalendar(c.text);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(Encoded(cal), ::testing::ElementsAreArray(c.lines)) << c.text;
    EXPECT_EQ(Count(out, "Failed to parse line: >"), c.dropped.size()) << out;
    for (const std::string& d : c.dropped) EXPECT_THAT(out, HasSubstr("Failed to parse line: >" + d + "<\n"));
  }
}

TEST(VCalendarOps, TagExistsAndAddTag) {
  VCalendar cal = NewVCalendar("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nX:1\r\nX:2\r\nEND:VEVENT\r\nEND:VCALENDAR");
  EXPECT_EQ(cal.TagExists("X", ""), 2);
  EXPECT_EQ(cal.TagExists("X", "2"), 3);
  EXPECT_EQ(cal.TagExists("X", "3"), -1);
  EXPECT_EQ(cal.TagExists("begin", ""), -1);
  EXPECT_EQ(cal.TagExists("END", "VCALENDAR"), 5);
  cal.AddTag("Y", "v", {{"P", "\"q\""}}, 2);
  cal.AddTag("Z", "", {}, -1);
  cal.AddTag("LAST", "1", {}, 6);
  EXPECT_EQ(cal.String(),
            "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nX:1\r\nY;P=\"q\":v\r\nX:2\r\nEND:VEVENT\r\nEND:VCALENDAR\r\nLAST:1");
}

TEST(VCalendarOps, DetectTagMethod) {
  struct Case {
    std::string text;
    std::string contentType;
    std::string expected;
  };
  const std::string base = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR";
  const Case cases[] = {
      {"BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nEND:VCALENDAR", "text/calendar; method=\"CANCEL\"",
       "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nEND:VCALENDAR"},
      {base, "text/calendar", "BEGIN:VCALENDAR\r\nMETHOD:PUBLISH\r\nVERSION:2.0\r\nEND:VCALENDAR"},
      {base, "text/calendar; method=\"REQUEST\"", "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nVERSION:2.0\r\nEND:VCALENDAR"},
      {base, "text/calendar;method = \"REPLY\"; charset=utf-8",
       "BEGIN:VCALENDAR\r\nMETHOD:REPLY\r\nVERSION:2.0\r\nEND:VCALENDAR"},
      {base, "text/calendar;\r\n\tmethod=\t\"COUNTER\"",
       "BEGIN:VCALENDAR\r\nMETHOD:COUNTER\r\nVERSION:2.0\r\nEND:VCALENDAR"},
      {base, "text/calendar; method=REQUEST", "BEGIN:VCALENDAR\r\nMETHOD:PUBLISH\r\nVERSION:2.0\r\nEND:VCALENDAR"},
      {base, "text/calendar; METHOD=\"REQUEST\"", "BEGIN:VCALENDAR\r\nMETHOD:PUBLISH\r\nVERSION:2.0\r\nEND:VCALENDAR"},
      {base, "text/calendar; xmethod=\"REQUEST\"", "BEGIN:VCALENDAR\r\nMETHOD:PUBLISH\r\nVERSION:2.0\r\nEND:VCALENDAR"},
      {base, "text/calendar; method=\"\"", "BEGIN:VCALENDAR\r\nMETHOD:\r\nVERSION:2.0\r\nEND:VCALENDAR"},
      {base, "a; method=\"A\"; method=\"B\"", "BEGIN:VCALENDAR\r\nMETHOD:A\r\nVERSION:2.0\r\nEND:VCALENDAR"},
      {"X:1\r\nBEGIN:VCALENDAR", "", "X:1\r\nBEGIN:VCALENDAR\r\nMETHOD:PUBLISH"},
      {"begin:VCALENDAR\r\nX:1", "", "begin:VCALENDAR\r\nX:1"},
  };
  for (const Case& c : cases) {
    VCalendar cal = NewVCalendar(c.text);
    cal.DetectTagMethod(c.contentType);
    EXPECT_EQ(cal.String(), c.expected) << c.contentType;
  }
}

TEST(VCalRRule, SplitJoinAndSetParts) {
  struct Case {
    std::string rule;
    std::vector<RRulePart> parts;
    std::string joined;
  };
  const Case cases[] = {
      {"", {}, ""},
      {"FREQ=MONTHLY;BYDAY=2MO", {{"FREQ", "MONTHLY"}, {"BYDAY", "2MO"}}, "FREQ=MONTHLY;BYDAY=2MO"},
      {"FREQ=MONTHLY;;X;BYDAY=MO;A=B=C", {{"FREQ", "MONTHLY"}, {"BYDAY", "MO"}}, "FREQ=MONTHLY;BYDAY=MO"},
      {"=X;A=;B=1", {{"", "X"}, {"A", ""}, {"B", "1"}}, "A=;B=1"},
  };
  for (const Case& c : cases) {
    RRulePartList list = SplitParamValue(c.rule);
    EXPECT_EQ(std::vector<RRulePart>(list), c.parts) << c.rule;
    EXPECT_EQ(list.JoinParamValue(), c.joined) << c.rule;
  }

  RRulePartList list = SplitParamValue("A=1;B=2;A=3");
  EXPECT_EQ(list.getRulePart("A"), "1");
  EXPECT_EQ(list.getRulePart("C"), "");
  list.setRulePart("A", "9");
  list.setRulePart("C", "4");
  EXPECT_EQ(list.JoinParamValue(), "A=9;B=2;A=9;C=4");
}

}  // namespace
}  // namespace kvr::vcalendar
