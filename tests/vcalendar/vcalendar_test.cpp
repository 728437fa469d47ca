/*
 * Pins down how calendar text becomes a list of lines and how that list is edited and written
 * back. The tests climb from the bottom: parsing one unfolded line into tag, parameters and value,
 * then editing parameters, then unfolding and splitting whole texts, then inserting lines, and
 * last taking recurrence rules apart. A line that cannot be parsed is left out of the calendar and
 * reported on standard output, so the reader tests capture that output and count the reports. Most
 * expectations compare encoded text, which covers the writer at the same time.
 */
#include "vcalendar/vcalendar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvr::vcalendar {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Turns the lines into text one by one, so a mismatch points at a line instead of at one long
// string.
std::vector<std::string> Encoded(const VCalendar& cal) {
  std::vector<std::string> out;
  for (const FieldPtr& l : cal.lines) out.push_back(EncodeLine(*l));
  return out;
}

// The search resumes one byte after each hit, so overlapping hits count too: "aa" is found twice
// in "aaa".
size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

// `params` is compared as a vector, so the order of the parameters matters as well as their
// content. Quotes around a value are part of it and must appear in the expectation.
struct ParseCase {
  std::string line;
  std::string tag;
  std::vector<Param> params;
  std::string value;
};

// Shows the line itself in failure messages, where the numbered test name says little.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.line; }

class VCalParseLineTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(VCalParseLineTest, SplitsTagParamsAndValue) {
  const ParseCase& c = GetParam();
  Result<FieldPtr> f = ParseLine(c.line);
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ((*f)->tag, c.tag);
  EXPECT_EQ((*f)->params, c.params);
  EXPECT_EQ((*f)->value, c.value);
}

// A repeated parameter keeps its first value, so A=1;A=2 yields only A=1. The last case gives its
// length explicitly, 9 bytes, because it holds a NUL at which a plain C string would end. Tests
// are named by index since the lines hold characters that are not allowed in test names.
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
        ParseCase{"title:x", "title", {}, "x"}, ParseCase{"X:", "X", {}, ""},
        ParseCase{"X;A=1", "X", {{"A", "1"}}, ""}, ParseCase{"X;A=1:", "X", {{"A", "1"}}, ""},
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
        ParseCase{"DTSTART;TZID=Europe/Berlin:20200101T100000",
                  "DTSTART",
                  {{"TZID", "Europe/Berlin"}},
                  "20200101T100000"},
        ParseCase{std::string("X;A=\xff\x00:\x80v", 9), "X", {{"A", std::string("\xff\x00", 2)}}, "\x80v"}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return "Line" + std::to_string(info.index); });

TEST(VCalParseLine, RejectsUnparseableLines) {
  struct Case {
    std::string line;
    std::string error;
  };
  // There are two messages. The first five lines fail as a whole: no separator, an empty tag, or
  // an LF in the value. The others have a good tag, but no usable first parameter follows it. A
  // later bad parameter is no error, since the rest of the line then becomes the value, as in
  // X;A=1;B=:v above. Both messages quote the line and end with an LF of their own.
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
  f.tag = "X";
  EXPECT_EQ(f.GetParam("A"), nullptr);
  f.SetParam("A", "1");
  f.SetParam("B", "2");
  f.SetParam("A", "3");  // already there: keeps 1
  f.SetParam("C", "4");
  EXPECT_EQ(f.params, (std::vector<Param>{{"A", "1"}, {"B", "2"}, {"C", "4"}}));
  // GetParam hands out a pointer into the field, so writing through it is the way to change a
  // value that SetParam would leave alone. The list is a vector, so do not keep such a pointer
  // across calls that add or delete parameters.
  ASSERT_NE(f.GetParam("B"), nullptr);
  f.GetParam("B")->value = "changed";
  // The colon is written even though the value is empty; a line always needs its separator to be
  // read again.
  EXPECT_EQ(EncodeLine(f), "X;A=1;B=changed;C=4:");
  f.DeleteParam("A");
  // Deleting a name that is not there does nothing.
  f.DeleteParam("nope");
  EXPECT_EQ(f.params, (std::vector<Param>{{"B", "changed"}, {"C", "4"}}));
  // Parameter names are matched with their case: "A" was deleted above, and "a" never existed.
  EXPECT_EQ(f.GetParam("a"), nullptr);
}

TEST(VCalNew, RoundTripWithoutFinalCRLF) {
  VCalendar cal = NewVCalendar("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n");
  EXPECT_THAT(Encoded(cal), ElementsAre("BEGIN:VCALENDAR", "VERSION:2.0", "END:VCALENDAR"));
  // The writer puts CRLF between lines, not after the last one, so text that ended in CRLF comes
  // back two bytes shorter.
  EXPECT_EQ(cal.String(), "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR");
}

TEST(VCalNew, Unfolding) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // Unfolding comes before trimming. "  A:1  ", fold, "B:2 " first joins to "  A:1  B:2 ", and
  // only then do the outer spaces go, leaving "A:1  B:2"; trimming each physical line first would
  // eat the two blanks in the middle. Each fold takes exactly one blank, so "A:1" continued by two
  // blanks and 2, then by three blanks and 3, gives "A:1 2  3".
  const Case cases[] = {
      {"DESCRIPTION:Hel\r\n lo", {"DESCRIPTION:Hello"}},
      // A fold removes the line break and one blank; the blank before it and
      // further blanks after it are text.
      {"DESCRIPTION:Hello \r\n world", {"DESCRIPTION:Hello world"}},
      {"A:1\r\n  2\r\n   3\r\nB:4", {"A:1 2  3", "B:4"}},
      // A tab continues a line as a space does.
      {"A:1\r\n\tB:2\r\n\tjunk", {"A:1B:2junk"}},
      // Spaces around the whole logical line are removed, not around folds.
      {"  A:1  \r\n B:2 \r\nC:3", {"A:1  B:2", "C:3"}},
      // A tab at the end of a line is no blank: it stays in the value.
      {"A:1\t\r\nB:2 \t \r\nC:3", {"A:1\t", "B:2 \t", "C:3"}},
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
    // A fold that was not joined could leave a piece that fails to parse and vanishes, so the
    // absence of reports is checked as well.
    EXPECT_EQ(Count(out, "] Failed to parse line: "), 0u) << c.text;
  }
}

// Folds as the writers of real calendars place them: Outlook and Exchange
// fold with a tab at 75 octets, anywhere in a line; other writers fold at a
// blank and leave it on either side of the fold.
TEST(VCalNew, UnfoldsAsRfc5545) {
  struct Case {
    std::string name;
    std::string text;
    Field line;
  };
  // Joining works on bytes and happens before tags, parameters or characters are looked at, which
  // is why a fold may fall inside any of them. In the case with several folds, "one " + "two" +
  // "three" + " four" + tab + "five" shows the rule: only the first blank or tab after a line
  // break belongs to the fold.
  const Case cases[] = {
      {"tab fold inside a word",
       "UID:040000008200E00074C5B7101A82E00800000000\r\n\t70A1B2C3D4E5F6",
       {"UID", "040000008200E00074C5B7101A82E0080000000070A1B2C3D4E5F6", {}}},
      {"tab fold inside a parameter name and value",
       "ATTENDEE;RS\r\n\tVP=TR\r\n\tUE;ROLE=REQ-PARTICIPANT:mailto:johndoe@example.com",
       {"ATTENDEE", "mailto:johndoe@example.com", {{"RSVP", "TRUE"}, {"ROLE", "REQ-PARTICIPANT"}}}},
      {"tab fold inside a quoted value and the address",
       "ATTENDEE;CN=\"Doe,\r\n\t John\";PARTSTAT=NEEDS-ACTION:mailto:johndoe@exam\r\n\tple.com",
       {"ATTENDEE", "mailto:johndoe@example.com", {{"CN", "\"Doe, John\""}, {"PARTSTAT", "NEEDS-ACTION"}}}},
      {"blank before the fold", "SUMMARY:this drama \r\n is about", {"SUMMARY", "this drama is about", {}}},
      {"blank after the fold", "SUMMARY:this drama\r\n  is about", {"SUMMARY", "this drama is about", {}}},
      {"blank after a tab fold", "SUMMARY:this drama\r\n\t is about", {"SUMMARY", "this drama is about", {}}},
      {"several folds in one value",
       "DESCRIPTION:one \r\n two\r\n\tthree\r\n  four\r\n\t\tfive",
       {"DESCRIPTION", "one twothree four\tfive", {}}},
      {"fold directly after the colon", "DESCRIPTION:\r\n\tvalue", {"DESCRIPTION", "value", {}}},
      {"fold directly before the colon", "DESCRIPTION\r\n :value", {"DESCRIPTION", "value", {}}},
      {"fold inside the tag", "DESCR\r\n\tIPTION:value", {"DESCRIPTION", "value", {}}},
      {"escaped line break split by the fold", "DESCRIPTION:a\\\r\n\tnb", {"DESCRIPTION", "a\\nb", {}}},
      {"8-bit text split inside a character",
       "SUMMARY:Caf\xC3\r\n\t\xA9 ok",
       {"SUMMARY", "Caf\xC3\xA9 ok", {}}},
  };
  for (const Case& c : cases) {
    // Each text is read without and with a final CRLF, since the end of the text is trimmed before
    // the lines are split.
    for (std::string_view end : {"", "\r\n"}) {
      // The lines around the folded one show that joining stops at the next real line end and
      // takes nothing from its neighbours.
      std::string text = "BEGIN:VEVENT\r\n" + c.text + "\r\nEND:VEVENT" + std::string(end);
      ::testing::internal::CaptureStdout();
      VCalendar cal = NewVCalendar(text);
      std::string out = ::testing::internal::GetCapturedStdout();
      EXPECT_EQ(Count(out, "] Failed to parse line: "), 0u) << c.name;
      ASSERT_EQ(cal.lines.size(), 3u) << c.name;
      // Compares the whole field, tag, value and parameters in order, not just its encoded form.
      EXPECT_EQ(*cal.lines[1], c.line) << c.name;
      EXPECT_EQ(EncodeLine(*cal.lines[2]), "END:VEVENT") << c.name;
    }
  }
}

// The line model reads CR LF line ends only. A text with LF line ends is one
// line holding LFs, folds included, which does not parse; such a calendar
// reads as no lines at all, and nothing of it is taken for a fold.
TEST(VCalNew, LineEnds) {
  const std::string crlf = "BEGIN:VEVENT\r\nSUMMARY:a\r\n\tb \r\n c\r\nEND:VEVENT\r\n";
  const std::string lf = "BEGIN:VEVENT\nSUMMARY:a\n\tb \n c\nEND:VEVENT\n";
  ::testing::internal::CaptureStdout();
  VCalendar from_crlf = NewVCalendar(crlf);
  VCalendar from_lf = NewVCalendar(lf);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(Encoded(from_crlf), ElementsAre("BEGIN:VEVENT", "SUMMARY:ab c", "END:VEVENT"));
  EXPECT_THAT(Encoded(from_lf), ElementsAre());
  // One report for the entire LF text, not one per visible line.
  EXPECT_EQ(Count(out, "] Failed to parse line: "), 1u) << out;
  // The final LF in this expectation belongs to the report; the one that ended the text was
  // trimmed before parsing.
  EXPECT_THAT(out, HasSubstr("] Failed to parse line: BEGIN:VEVENT\nSUMMARY:a\n\tb \n c\nEND:VEVENT\n"));
}

TEST(VCalNew, DropsBadLinesWithReports) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
    std::vector<std::string> dropped;
  };
  // Dropping a line leaves its neighbours in place. An empty line is a line too: it is reported
  // with nothing after the colon. When a fold follows it, the two join to "junk", which has no
  // separator and gives one report, not two. An empty text likewise reads as one empty line.
  const Case cases[] = {
      {"A:1\r\n\r\nB:2", {"A:1", "B:2"}, {""}},
      // A fold continues the line before it, an empty one too.
      {"A:1\r\n\r\n\tjunk\r\nB:2", {"A:1", "B:2"}, {"junk"}},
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
    // Counting the reports catches extra ones, which the substring checks below would miss.
    EXPECT_EQ(Count(out, "] Failed to parse line: "), c.dropped.size()) << out;
    for (const std::string& d : c.dropped) EXPECT_THAT(out, HasSubstr("] Failed to parse line: " + d + "\n"));
  }
}

TEST(VCalendarOps, TagExistsAndAddTag) {
  VCalendar cal =
      NewVCalendar("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nX:1\r\nX:2\r\nEND:VEVENT\r\nEND:VCALENDAR");
  // An empty value matches any value and gives the first line with that tag; a given value must
  // match too. The result is an index, or -1 when nothing fits, and case counts.
  EXPECT_EQ(cal.TagExists("X", ""), 2);
  EXPECT_EQ(cal.TagExists("X", "2"), 3);
  EXPECT_EQ(cal.TagExists("X", "3"), -1);
  EXPECT_EQ(cal.TagExists("begin", ""), -1);
  EXPECT_EQ(cal.TagExists("END", "VCALENDAR"), 5);
  // The index names the line to insert after, so 2 puts Y behind X:1.
  cal.AddTag("Y", "v", {{"P", "\"q\""}}, 2);
  // With -1, the result of a failed TagExists, nothing is inserted: Z does not appear in the
  // output.
  cal.AddTag("Z", "", {}, -1);
  // Y made the calendar seven lines long, so 6 is now the last index and the new line goes to the
  // end.
  cal.AddTag("LAST", "1", {}, 6);
  EXPECT_EQ(cal.String(),
            "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nX:1\r\nY;P=\"q\":v\r\nX:2\r\nEND:VEVENT\r\nEND:"
            "VCALENDAR\r\nLAST:1");
}

TEST(VCalendarOps, DetectTagMethod) {
  struct Case {
    std::string text;
    std::string content_type;
    std::string expected;
  };
  const std::string base = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR";
  // The new line goes directly after BEGIN:VCALENDAR, wherever that stands; without that exact
  // line the calendar stays as it is, and an existing METHOD is kept. The value is taken from the
  // content type only for a lower-case method parameter with a quoted value, blanks and folds
  // around "=" allowed; otherwise PUBLISH is used. An empty pair of quotes counts as a value, and
  // of two method parameters the first one wins.
  const Case cases[] = {
      {"BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nEND:VCALENDAR", "text/calendar; method=\"CANCEL\"",
       "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nEND:VCALENDAR"},
      {base, "text/calendar", "BEGIN:VCALENDAR\r\nMETHOD:PUBLISH\r\nVERSION:2.0\r\nEND:VCALENDAR"},
      {base, "text/calendar; method=\"REQUEST\"",
       "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nVERSION:2.0\r\nEND:VCALENDAR"},
      {base, "text/calendar;method = \"REPLY\"; charset=utf-8",
       "BEGIN:VCALENDAR\r\nMETHOD:REPLY\r\nVERSION:2.0\r\nEND:VCALENDAR"},
      {base, "text/calendar;\r\n\tmethod=\t\"COUNTER\"",
       "BEGIN:VCALENDAR\r\nMETHOD:COUNTER\r\nVERSION:2.0\r\nEND:VCALENDAR"},
      {base, "text/calendar; method=REQUEST",
       "BEGIN:VCALENDAR\r\nMETHOD:PUBLISH\r\nVERSION:2.0\r\nEND:VCALENDAR"},
      {base, "text/calendar; METHOD=\"REQUEST\"",
       "BEGIN:VCALENDAR\r\nMETHOD:PUBLISH\r\nVERSION:2.0\r\nEND:VCALENDAR"},
      {base, "text/calendar; xmethod=\"REQUEST\"",
       "BEGIN:VCALENDAR\r\nMETHOD:PUBLISH\r\nVERSION:2.0\r\nEND:VCALENDAR"},
      {base, "text/calendar; method=\"\"", "BEGIN:VCALENDAR\r\nMETHOD:\r\nVERSION:2.0\r\nEND:VCALENDAR"},
      {base, "a; method=\"A\"; method=\"B\"", "BEGIN:VCALENDAR\r\nMETHOD:A\r\nVERSION:2.0\r\nEND:VCALENDAR"},
      {"X:1\r\nBEGIN:VCALENDAR", "", "X:1\r\nBEGIN:VCALENDAR\r\nMETHOD:PUBLISH"},
      {"begin:VCALENDAR\r\nX:1", "", "begin:VCALENDAR\r\nX:1"},
  };
  for (const Case& c : cases) {
    VCalendar cal = NewVCalendar(c.text);
    cal.DetectTagMethod(c.content_type);
    EXPECT_EQ(cal.String(), c.expected) << c.content_type;
  }
}

TEST(VCalRRule, SplitJoinAndSetParts) {
  struct Case {
    std::string rule;
    std::vector<RRulePart> parts;
    std::string joined;
  };
  // An item is kept only if it has exactly one "=", so an empty item, "X" and "A=B=C" disappear on
  // splitting. "A=" stays, with an empty value. "=X" stays in the list under an empty name but is
  // left out when joining, so the joined text can be shorter than the list.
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
  // With a repeated name, reading gives the first value while setting changes every part of that
  // name: both A parts become 9. A name not yet present is appended at the end.
  EXPECT_EQ(list.GetRulePart("A"), "1");
  // A missing part reads as an empty string, just like a part that is present but empty, so this
  // result cannot tell the two apart.
  EXPECT_EQ(list.GetRulePart("C"), "");
  list.SetRulePart("A", "9");
  list.SetRulePart("C", "4");
  EXPECT_EQ(list.JoinParamValue(), "A=9;B=2;A=9;C=4");
}

}  // namespace
}  // namespace kvr::vcalendar
