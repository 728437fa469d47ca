/*
 * Runs the calendar repairs on short calendars and compares the whole result line by line, so a
 * lost, moved or extra line shows up as well as a wrong one. A table of named cases holds the
 * input lines, the expected lines and the repair as a callable; two parameterized tests share it,
 * one feeding the lines plain and the other folded at several widths. The text passes through the
 * reader before the repair and through the encoder after it, so a fault in either shows up here
 * too. Two closing tests compare the line objects themselves, whose identity encoded text cannot
 * show.
 */
#include "vcalendar/repairs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fold.h"

namespace kvr::vcalendar {
namespace {

// Builds a calendar from lines joined with CRLF.
VCalendar Cal(const std::vector<std::string>& lines) {
  // The last line gets its CRLF too; the reader trims it from the end of the text, so it does not
  // turn into an extra empty line.
  std::string text;
  for (const std::string& l : lines) text += l + "\r\n";
  return NewVCalendar(text);
}

// Encoding puts tag, parameters, their order and the value into one string, so a single comparison
// covers them all.
std::vector<std::string> Lines(const VCalendar& cal) {
  std::vector<std::string> out;
  for (const FieldPtr& l : cal.lines) out.push_back(EncodeLine(*l));
  return out;
}

// One row of the table. `name` becomes the suffix of the test name, so it must be unique in the
// table and hold only characters GoogleTest accepts there. `out` is the entire calendar after the
// repair, untouched lines included.
struct RepairCase {
  std::string name;
  std::function<void(VCalendar&)> repair;
  std::vector<std::string> in;
  std::vector<std::string> out;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// a dump of the struct's bytes.
void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.name; }

class VCalRepairTest : public ::testing::TestWithParam<RepairCase> {};

TEST_P(VCalRepairTest, RewritesLines) {
  const RepairCase& c = GetParam();
  VCalendar cal = Cal(c.in);
  // The reader drops lines it cannot parse, so without this check a typo in a fixture would look
  // like a line lost by the repair.
  ASSERT_EQ(cal.lines.size(), c.in.size()) << "fixture lines must all parse";
  c.repair(cal);
  EXPECT_THAT(Lines(cal), ::testing::ElementsAreArray(c.out));
}

// Folded input unfolds to the same lines, so each repair gives the same
// result, folds at every byte included.
TEST_P(VCalRepairTest, RewritesFoldedLinesAlike) {
  const RepairCase& c = GetParam();
  // Width 1 breaks after every byte; width 4 splits UID:1 into "UID:" and a continuation holding
  // "1"; 75 is longer than any line in the table, so there nothing is folded.
  for (size_t width : {1, 4, 75}) {
    VCalendar cal = NewVCalendar(testing::FoldAll(c.in, width));
    // A fold taken for a line end would change the number of lines, so this tells a reader fault
    // from a repair fault.
    ASSERT_EQ(cal.lines.size(), c.in.size()) << "width " << width;
    c.repair(cal);
    EXPECT_THAT(Lines(cal), ::testing::ElementsAreArray(c.out)) << "width " << width;
  }
}

// One repair handles both zone names and alarms, so the TZID and the TRIGGER cases share this
// callable. In a zone name a comma becomes a slash and one blank, whether or not a blank followed
// it: "A,B" gives "A/ B", and "Amsterdam, Berlin" gives "Amsterdam/ Berlin". The TZID line and the
// TZID parameter must change alike, or an event would no longer name its zone.
const auto kTZID = [](VCalendar& c) { RepairZonesAndAlarms(c); };
// The ordinal moves out of BYDAY into BYSETPOS, and a missing INTERVAL is filled in with 1:
// BYDAY=2MO becomes BYDAY=MO;INTERVAL=1;BYSETPOS=2. Parts already there keep their place, so
// INTERVAL=3;BYDAY=-1FR becomes INTERVAL=3;BYDAY=FR;BYSETPOS=-1. Weekly rules, lower-case
// "monthly" and EXRULE lines stay as they are.
const auto kRRULE = [](VCalendar& c) { RepairMonthlyRules(c); };
// Only a URL line with VALUE=URI is touched: its "a,b;c" gains a backslash before each separator,
// while "a\,b" is already escaped and must not gain a second one.
const auto kURL = [](VCalendar& c) { EscapeUrlSeparators(c); };
const auto kFilename = [](VCalendar& c) { RenameFilenameToX(c); };
// The two renames match case exactly, and differently: this one takes only the lower-case "title",
// the one above only the upper-case "FILENAME". Parameters and value stay with the renamed line.
const auto kTitle = [](VCalendar& c) { RenameTitleToX(c); };
// The renamed parameter moves to the end of the list: A=1;OTHER=v;B=2 becomes A=1;B=2;X-OTHER=v.
// If X-OTHER is already present, its value stays and that of OTHER is dropped.
const auto kLocation = [](VCalendar& c) { RenameLocationOtherToX(c); };
// An event with attendees but no organizer gets one made from this address, right after
// BEGIN:VEVENT; an event with organizers but no attendees loses them all. A later event without
// DTSTAMP takes the line of the first event, placed ahead of an added organizer. If the first
// event has none, nothing is copied.
const auto kVEvent = [](VCalendar& c) { RepairEvents(c, "user@example.com"); };

// The alarm results depend on whether a start is known. In TriggerInAZoneNamedWithCommas the event
// starts at 10:00 in a zone at +0100, which is 09:00 UTC; the alarm at 08:30 UTC is half an hour
// earlier, hence -PT30M. The Trigger case has no event at all, so its absolute times become the
// fixed -PT15H. Many cases also carry near misses, such as X-TZID or X-URL, which must come out
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Kerio, VCalRepairTest,
    ::testing::Values(
        RepairCase{
            "TzidValue",
            kTZID,
            {"TZID:(UTC+01:00) Amsterdam, Berlin, Bern", "TZID:A,B", "TZID:Europe/Berlin", "X-TZID:a, b"},
            {"TZID:(UTC+01:00) Amsterdam/ Berlin/ Bern", "TZID:A/ B", "TZID:Europe/Berlin", "X-TZID:a, b"}},
        RepairCase{"TzidParam",
                   kTZID,
                   {"DTSTART;TZID=\"(UTC+01:00) Amsterdam, Berlin\":20200101T100000",
                    "DTEND;X=1;TZID=A,B;Y=2:20200101T110000", "DTSTAMP;tzid=A,B:x"},
                   {"DTSTART;TZID=\"(UTC+01:00) Amsterdam/ Berlin\":20200101T100000",
                    "DTEND;X=1;TZID=A/ B;Y=2:20200101T110000", "DTSTAMP;tzid=A,B:x"}},
        RepairCase{
            "Trigger",
            kTZID,
            {"TRIGGER;VALUE=DATE-TIME:20200101T090000Z", "TRIGGER;RELATED=END;VALUE=DATE-TIME:x",
             "TRIGGER:-PT30M", "TRIGGER;VALUE=DURATION:-PT5M", "X-TRIGGER;VALUE=DATE-TIME:x",
             "TRIGGER;VALUE=date-time:x"},
            {"TRIGGER:-PT15H", "TRIGGER;RELATED=END:-PT15H", "TRIGGER:-PT30M", "TRIGGER;VALUE=DURATION:-PT5M",
             "X-TRIGGER;VALUE=DATE-TIME:x", "TRIGGER;VALUE=date-time:x"}},
        // The zone names are rewritten on both sides before the alarm is
        // related to a start given in that zone.
        RepairCase{"TriggerInAZoneNamedWithCommas",
                   kTZID,
                   {"BEGIN:VTIMEZONE", "TZID:(UTC+01:00) Amsterdam, Berlin", "BEGIN:STANDARD",
                    "DTSTART:16010101T000000", "TZOFFSETFROM:+0100", "TZOFFSETTO:+0100", "END:STANDARD",
                    "END:VTIMEZONE", "BEGIN:VEVENT",
                    "DTSTART;TZID=\"(UTC+01:00) Amsterdam, Berlin\":20200113T100000", "BEGIN:VALARM",
                    "TRIGGER;VALUE=DATE-TIME:20200113T083000Z", "END:VALARM", "END:VEVENT"},
                   {"BEGIN:VTIMEZONE", "TZID:(UTC+01:00) Amsterdam/ Berlin", "BEGIN:STANDARD",
                    "DTSTART:16010101T000000", "TZOFFSETFROM:+0100", "TZOFFSETTO:+0100", "END:STANDARD",
                    "END:VTIMEZONE", "BEGIN:VEVENT",
                    "DTSTART;TZID=\"(UTC+01:00) Amsterdam/ Berlin\":20200113T100000", "BEGIN:VALARM",
                    "TRIGGER:-PT30M", "END:VALARM", "END:VEVENT"}},
        RepairCase{
            "MonthlyRules",
            kRRULE,
            {"RRULE:FREQ=MONTHLY;BYDAY=2MO", "RRULE:FREQ=MONTHLY;INTERVAL=3;BYDAY=-1FR",
             "RRULE:FREQ=MONTHLY;BYDAY=1MO,3MO", "RRULE:FREQ=MONTHLY;BYMONTHDAY=15",
             "RRULE:FREQ=WEEKLY;BYDAY=2MO",
             "RRULE:FREQ=MONTHLY;BYDAY=+2TU;BYSETPOS=9;INTERVAL=", "RRULE:FREQ=MONTHLY;BYDAY=MO;;X;A=B=C",
             "RRULE:FREQ=monthly;BYDAY=2MO", "RRULE:", "EXRULE:FREQ=MONTHLY;BYDAY=2MO"},
            {"RRULE:FREQ=MONTHLY;BYDAY=MO;INTERVAL=1;BYSETPOS=2",
             "RRULE:FREQ=MONTHLY;INTERVAL=3;BYDAY=FR;BYSETPOS=-1",
             "RRULE:FREQ=MONTHLY;BYDAY=MO,MO;INTERVAL=1;BYSETPOS=1",
             "RRULE:FREQ=MONTHLY;BYMONTHDAY=15;INTERVAL=1", "RRULE:FREQ=WEEKLY;BYDAY=2MO",
             "RRULE:FREQ=MONTHLY;BYDAY=TU;BYSETPOS=+2;INTERVAL=1", "RRULE:FREQ=MONTHLY;BYDAY=MO;INTERVAL=1",
             "RRULE:FREQ=monthly;BYDAY=2MO", "RRULE:", "EXRULE:FREQ=MONTHLY;BYDAY=2MO"}},
        RepairCase{"EscapeURL",
                   kURL,
                   {"URL;VALUE=URI:a,b;c", "URL:a,b;c", "URL;VALUE=URI:,a", "URL;VALUE=URI:a\\,b",
                    "URL;VALUE=URI:a,,b", "URL;VALUE=TEXT:a,b", "X-URL;VALUE=URI:a,b"},
                   {"URL;VALUE=URI:a\\,b\\;c", "URL:a,b;c", "URL;VALUE=URI:,a", "URL;VALUE=URI:a\\,b",
                    "URL;VALUE=URI:a\\,,b", "URL;VALUE=TEXT:a,b", "X-URL;VALUE=URI:a,b"}},
        RepairCase{"TagRenames",
                   [](VCalendar& c) {
                     // Both renames run on one calendar to show that neither disturbs the lines of
                     // the other; the two cases that follow run them singly.
                     RenameFilenameToX(c);
                     RenameTitleToX(c);
                   },
                   {"FILENAME;P=1:a.txt", "filename:b", "title:T", "Title:U", "TITLE:V"},
                   {"X-FILENAME;P=1:a.txt", "filename:b", "X-TITLE:T", "Title:U", "TITLE:V"}},
        RepairCase{"FilenameOnly", kFilename, {"title:T", "FILENAME:f"}, {"title:T", "X-FILENAME:f"}},
        RepairCase{"TitleOnly", kTitle, {"title:T", "FILENAME:f"}, {"X-TITLE:T", "FILENAME:f"}},
        RepairCase{"LocationOther",
                   kLocation,
                   {"LOCATION;OTHER=Room 5:Here", "LOCATION;A=1;OTHER=\"R, 6\";B=2:x",
                    "LOCATION;X-OTHER=keep;OTHER=drop:y", "X-LOC;OTHER=1:z"},
                   {"LOCATION;X-OTHER=Room 5:Here", "LOCATION;A=1;B=2;X-OTHER=\"R, 6\":x",
                    "LOCATION;X-OTHER=keep:y", "X-LOC;OTHER=1:z"}},
        RepairCase{"OrganizerAdded",
                   kVEvent,
                   {"BEGIN:VEVENT", "UID:1", "ATTENDEE:mailto:a", "END:VEVENT"},
                   {"BEGIN:VEVENT", "ORGANIZER:mailto:user@example.com", "UID:1", "ATTENDEE:mailto:a",
                    "END:VEVENT"}},
        RepairCase{"OrganizerWithoutAttendeesDropped",
                   kVEvent,
                   {"BEGIN:VEVENT", "ORGANIZER:mailto:o", "UID:1", "ORGANIZER:mailto:p", "END:VEVENT"},
                   {"BEGIN:VEVENT", "UID:1", "END:VEVENT"}},
        RepairCase{"BothOrNeitherKept",
                   kVEvent,
                   {"BEGIN:VEVENT", "ORGANIZER:mailto:o", "ATTENDEE:mailto:a", "END:VEVENT", "BEGIN:VEVENT",
                    "DTSTAMP:1", "UID:2", "END:VEVENT"},
                   {"BEGIN:VEVENT", "ORGANIZER:mailto:o", "ATTENDEE:mailto:a", "END:VEVENT", "BEGIN:VEVENT",
                    "DTSTAMP:1", "UID:2", "END:VEVENT"}},
        RepairCase{"DtstampCopies",
                   kVEvent,
                   {"BEGIN:VCALENDAR", "BEGIN:VEVENT",      "DTSTAMP:A",
                    "UID:1",           "END:VEVENT",        "BEGIN:VTIMEZONE",
                    "TZID:z",          "END:VTIMEZONE",     "BEGIN:VEVENT",
                    "UID:2",           "END:VEVENT",        "BEGIN:VEVENT",
                    "UID:3",           "ATTENDEE:mailto:a", "END:VEVENT",
                    "BEGIN:VEVENT",    "DTSTAMP:B",         "UID:4",
                    "END:VEVENT",      "BEGIN:VTODO",       "UID:t",
                    "END:VTODO",       "END:VCALENDAR"},
                   {"BEGIN:VCALENDAR",
                    "BEGIN:VEVENT",
                    "DTSTAMP:A",
                    "UID:1",
                    "END:VEVENT",
                    "BEGIN:VTIMEZONE",
                    "TZID:z",
                    "END:VTIMEZONE",
                    "BEGIN:VEVENT",
                    "DTSTAMP:A",
                    "UID:2",
                    "END:VEVENT",
                    "BEGIN:VEVENT",
                    "DTSTAMP:A",
                    "ORGANIZER:mailto:user@example.com",
                    "UID:3",
                    "ATTENDEE:mailto:a",
                    "END:VEVENT",
                    "BEGIN:VEVENT",
                    "DTSTAMP:B",
                    "UID:4",
                    "END:VEVENT",
                    "BEGIN:VTODO",
                    "UID:t",
                    "END:VTODO",
                    "END:VCALENDAR"}},
        RepairCase{"FirstEventWithoutDtstampGivesNone",
                   kVEvent,
                   {"BEGIN:VEVENT", "UID:1", "END:VEVENT", "BEGIN:VEVENT", "UID:2", "END:VEVENT"},
                   {"BEGIN:VEVENT", "UID:1", "END:VEVENT", "BEGIN:VEVENT", "UID:2", "END:VEVENT"}},
        RepairCase{"NestedBeginDropsUnfinishedBlock",
                   kVEvent,
                   {"X:0", "BEGIN:VEVENT", "UID:lost", "BEGIN:VEVENT", "UID:kept", "END:VEVENT", "Y:1"},
                   {"X:0", "BEGIN:VEVENT", "UID:kept", "END:VEVENT", "Y:1"}},
        RepairCase{"UnclosedBlockDropsTheRest",
                   kVEvent,
                   {"BEGIN:VCALENDAR", "BEGIN:VEVENT", "UID:1", "END:VCALENDAR"},
                   {"BEGIN:VCALENDAR"}},
        RepairCase{"StrayEndIsCopied",
                   kVEvent,
                   {"END:VEVENT", "BEGIN:VEVENT", "UID:1", "END:VEVENT", "END:VEVENT"},
                   {"END:VEVENT", "BEGIN:VEVENT", "UID:1", "END:VEVENT", "END:VEVENT"}},
        RepairCase{"NoEventsUnchanged",
                   kVEvent,
                   {"BEGIN:VCALENDAR", "BEGIN:VTODO", "ORGANIZER:o", "END:VTODO"},
                   {"BEGIN:VCALENDAR", "BEGIN:VTODO", "ORGANIZER:o", "END:VTODO"}}),
    [](const ::testing::TestParamInfo<RepairCase>& info) { return info.param.name; });

TEST(VCalKerioVEvent, SharesOneOrganizerAndTheFirstDtstampLines) {
  VCalendar cal = Cal(
      {"BEGIN:VEVENT", "DTSTAMP:A", "ATTENDEE:a", "END:VEVENT", "BEGIN:VEVENT", "ATTENDEE:b", "END:VEVENT"});
  RepairEvents(cal, "me@x");
  // Seven lines went in; two organizers and one DTSTAMP copy make ten.
  ASSERT_EQ(cal.lines.size(), 10u);
  // First event: BEGIN, ORGANIZER (added), DTSTAMP, ATTENDEE, END; the
  // second: BEGIN, DTSTAMP (copied), ORGANIZER (added), ATTENDEE, END.
  EXPECT_EQ(EncodeLine(*cal.lines[1]), "ORGANIZER:mailto:me@x");
  // This compares pointers, not text. Because the events share the object, a later change made
  // through one of these lines shows in the other event as well.
  EXPECT_EQ(cal.lines[1], cal.lines[7]) << "one organizer line object per call";
  EXPECT_EQ(cal.lines[2], cal.lines[6]) << "the DTSTAMP copy is the first event's line";
  EXPECT_EQ(EncodeLine(*cal.lines[6]), "DTSTAMP:A");
}

TEST(VCalKerio, OnCalendarWithoutTheirLinesChangeNothing) {
  const std::vector<std::string> in = {"BEGIN:VCALENDAR", "VERSION:2.0", "BEGIN:VTODO",
                                       "SUMMARY:x",       "END:VTODO",   "END:VCALENDAR"};
  VCalendar cal = Cal(in);
  // This copies the pointers only, so a field edited in place would change in `before` too.
  std::vector<FieldPtr> before = cal.lines;
  RepairZonesAndAlarms(cal);
  RepairEvents(cal, "u");
  RepairMonthlyRules(cal);
  EscapeUrlSeparators(cal);
  RenameFilenameToX(cal);
  RenameTitleToX(cal);
  RenameLocationOtherToX(cal);
  // The pointer comparison catches lines that were added, removed, reordered or replaced by equal
  // copies; the text comparison after it catches edits made inside a shared field. Neither check
  // is enough alone.
  EXPECT_EQ(cal.lines, before);
  EXPECT_THAT(Lines(cal), ::testing::ElementsAreArray(in));
}

}  // namespace
}  // namespace kvr::vcalendar
