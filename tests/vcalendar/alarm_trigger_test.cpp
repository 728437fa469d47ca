// Absolute alarm times become offsets from the time their alarm is related
// to. The cases go through RepairZonesAndAlarms, the repair that rewrites them.
#include "vcalendar/alarm_trigger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vcalendar/duration.h"
#include "vcalendar/repairs.h"
#include "vcalendar/zone_offset.h"

namespace kvr::vcalendar {
namespace {

using ::testing::ElementsAreArray;

// Each line, the last included, gets a CR LF before parsing, so a case can be a plain list of
// lines.
VCalendar Cal(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\r\n";
  return NewVCalendar(text);
}

// Encodes the parsed lines back to text in order, one entry per line object, so input and output
// can be compared at the same index.
std::vector<std::string> Lines(const VCalendar& cal) {
  std::vector<std::string> out;
  for (const FieldPtr& l : cal.lines) out.push_back(EncodeLine(*l));
  return out;
}

// An event with the given lines; `alarm` is the TRIGGER line of its VALARM.
std::vector<std::string> Event(std::vector<std::string> before, std::string alarm,
                               std::vector<std::string> after = {}) {
  std::vector<std::string> out = {"BEGIN:VCALENDAR", "BEGIN:VEVENT", "UID:1"};
  out.insert(out.end(), before.begin(), before.end());
  out.insert(out.end(), {"BEGIN:VALARM", "ACTION:DISPLAY", std::move(alarm), "END:VALARM"});
  out.insert(out.end(), after.begin(), after.end());
  out.insert(out.end(), {"END:VEVENT", "END:VCALENDAR"});
  return out;
}

std::vector<std::string> Todo(std::vector<std::string> lines, std::string alarm) {
  std::vector<std::string> out = Event(std::move(lines), std::move(alarm));
  out[1] = "BEGIN:VTODO";
  out[out.size() - 2] = "END:VTODO";
  return out;
}

// The first list is taken by value, so the shared zone constants are copied and stay unchanged
// between cases.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Central Europe as calendar programs write it: winter +0100, summer +0200
// from the last Sunday of March 02:00 to the last Sunday of October 03:00.
const std::vector<std::string> kBerlin = {
    "BEGIN:VTIMEZONE",
    "TZID:Europe/Berlin",
    "BEGIN:STANDARD",
    "DTSTART:16010101T030000",
    "TZOFFSETFROM:+0200",
    "TZOFFSETTO:+0100",
    "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10",
    "END:STANDARD",
    "BEGIN:DAYLIGHT",
    "DTSTART:16010101T020000",
    "TZOFFSETFROM:+0100",
    "TZOFFSETTO:+0200",
    "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3",
    "END:DAYLIGHT",
    "END:VTIMEZONE",
};

// One offset all year.
const std::vector<std::string> kKolkata = {
    "BEGIN:VTIMEZONE",    "TZID:Asia/Kolkata", "BEGIN:STANDARD", "DTSTART:19700101T000000",
    "TZOFFSETFROM:+0530", "TZOFFSETTO:+0530",  "END:STANDARD",   "END:VTIMEZONE",
};

// The example zone of RFC 5545 (3.6.5): summer time began on the first
// Sunday of April until 1998 and on the last Sunday of April from 1999.
const std::vector<std::string> kFictitious = {
    "BEGIN:VTIMEZONE",
    "TZID:US-Fictitious",
    "BEGIN:STANDARD",
    "DTSTART:19671029T020000",
    "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10",
    "TZOFFSETFROM:-0400",
    "TZOFFSETTO:-0500",
    "END:STANDARD",
    "BEGIN:DAYLIGHT",
    "DTSTART:19870405T020000",
    "RRULE:FREQ=YEARLY;BYDAY=1SU;BYMONTH=4;UNTIL=19980404T070000Z",
    "TZOFFSETFROM:-0500",
    "TZOFFSETTO:-0400",
    "END:DAYLIGHT",
    "BEGIN:DAYLIGHT",
    "DTSTART:19990424T020000",
    "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=4",
    "TZOFFSETFROM:-0500",
    "TZOFFSETTO:-0400",
    "END:DAYLIGHT",
    "END:VTIMEZONE",
};

// The eastern United States since 2007: summer time from the second Sunday
// of March to the first Sunday of November.
const std::vector<std::string> kNewYork = {
    "BEGIN:VTIMEZONE",
    "TZID:America/New_York",
    "BEGIN:DAYLIGHT",
    "DTSTART:20070311T020000",
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU",
    "TZOFFSETFROM:-0500",
    "TZOFFSETTO:-0400",
    "END:DAYLIGHT",
    "BEGIN:STANDARD",
    "DTSTART:20071104T020000",
    "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU",
    "TZOFFSETFROM:-0400",
    "TZOFFSETTO:-0500",
    "END:STANDARD",
    "END:VTIMEZONE",
};

// kBerlin with its summer rule replaced by `daylight` lines.
std::vector<std::string> BerlinWith(std::vector<std::string> daylight) {
  // The first eight lines of kBerlin run from BEGIN:VTIMEZONE to the END:STANDARD of its winter
  // part. Adding a line there or changing the order needs a new count here, or the zone built
  // below is malformed.
  std::vector<std::string> zone(kBerlin.begin(), kBerlin.begin() + 8);
  zone.push_back("BEGIN:DAYLIGHT");
  zone.insert(zone.end(), daylight.begin(), daylight.end());
  zone.insert(zone.end(), {"END:DAYLIGHT", "END:VTIMEZONE"});
  return zone;
}

// One calendar before the repair and the triggers expected after it. The name becomes part of the
// test's name, so it must be unique within its group and hold only letters, digits and
// underscores.
struct TriggerCase {
  std::string name;
  std::vector<std::string> in;
  // The TRIGGER lines afterwards, in order; every other line stays.
  std::vector<std::string> triggers;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const TriggerCase& c, std::ostream* os) { *os << c.name; }

class AbsoluteTriggerTest : public ::testing::TestWithParam<TriggerCase> {};

TEST_P(AbsoluteTriggerTest, BecomesOffsetFromItsComponent) {
  const TriggerCase& c = GetParam();
  VCalendar cal = Cal(c.in);
  // The comparison below goes by index, so a line lost in parsing would shift those behind it and
  // blame the repair.
  ASSERT_EQ(cal.lines.size(), c.in.size()) << "fixture lines must all parse";
  RepairZonesAndAlarms(cal);
  const std::vector<std::string> out = Lines(cal);
  // The repair may rewrite a line but not add or remove one; this also keeps the indexes below in
  // range.
  ASSERT_EQ(out.size(), c.in.size());
  std::vector<std::string> triggers;
  for (size_t i = 0; i < out.size(); ++i) {
    // The input decides which lines are triggers, so a trigger that came out as something else is
    // still caught.
    if (c.in[i].starts_with("TRIGGER")) {
      triggers.push_back(out[i]);
    } else {
      // This takes in the VTIMEZONE lines as well: using a zone must leave its definition as it
      // was.
      EXPECT_EQ(out[i], c.in[i]);
    }
  }
  EXPECT_THAT(triggers, ElementsAreArray(c.triggers));
}

// A TRIGGER is a duration by default, and VALUE=DATE-TIME is what makes it an absolute time. The
// expected lines therefore lack this parameter: a duration that still carried it would contradict
// its own type.
constexpr std::string_view kAt = "TRIGGER;VALUE=DATE-TIME:";

std::string At(std::string_view time) { return std::string(kAt) + std::string(time); }

// Start and alarm can be subtracted without a zone definition when both are UTC, both floating, or
// both name the same TZID, quoted or not. Alarm minus start gives the offset: from 13 January
// 10:00 back to 12 January 08:00 is 26 hours, so -P1DT2H. A date counts as its midnight, so 18:00
// on the day before is -PT6H. Only VALUE is removed from the parameters; the others keep their
// order. The start must belong directly to the alarm's own event, before or after the alarm;
// without one the result is -PT15H.
INSTANTIATE_TEST_SUITE_P(
    SameFrame, AbsoluteTriggerTest,
    ::testing::Values(
        TriggerCase{"HalfAnHourBefore",
                    Event({"DTSTART:20200113T100000Z"}, At("20200113T093000Z")),
                    {"TRIGGER:-PT30M"}},
        TriggerCase{"HourAndAHalfBefore",
                    Event({"DTSTART:20200113T100000Z"}, At("20200113T083000Z")),
                    {"TRIGGER:-PT1H30M"}},
        TriggerCase{
            "DayBefore", Event({"DTSTART:20200113T100000Z"}, At("20200112T100000Z")), {"TRIGGER:-P1D"}},
        TriggerCase{"DayAndTwoHoursBefore",
                    Event({"DTSTART:20200113T100000Z"}, At("20200112T080000Z")),
                    {"TRIGGER:-P1DT2H"}},
        TriggerCase{
            "SecondsBefore", Event({"DTSTART:20200113T100000Z"}, At("20200113T095915Z")), {"TRIGGER:-PT45S"}},
        TriggerCase{
            "AtTheStart", Event({"DTSTART:20200113T100000Z"}, At("20200113T100000Z")), {"TRIGGER:PT0S"}},
        TriggerCase{
            "AfterTheStart", Event({"DTSTART:20200113T100000Z"}, At("20200113T101000Z")), {"TRIGGER:PT10M"}},
        TriggerCase{"HoursAndSecondsAfter",
                    Event({"DTSTART:20200113T100000Z"}, At("20200113T110005Z")),
                    {"TRIGGER:PT1H0M5S"}},
        TriggerCase{"AcrossMonthAndYear",
                    Event({"DTSTART:20200101T003000Z"}, At("20191231T234500Z")),
                    {"TRIGGER:-PT45M"}},
        TriggerCase{"StartAfterTheAlarm",
                    Event({}, At("20200113T093000Z"), {"DTSTART:20200113T100000Z"}),
                    {"TRIGGER:-PT30M"}},
        TriggerCase{"SameZone",
                    Event({"DTSTART;TZID=Europe/Berlin:20200113T100000"},
                          "TRIGGER;TZID=\"Europe/Berlin\";VALUE=DATE-TIME:20200113T093000"),
                    {"TRIGGER;TZID=\"Europe/Berlin\":-PT30M"}},
        TriggerCase{
            "BothFloating", Event({"DTSTART:20200113T100000"}, At("20200113T094000")), {"TRIGGER:-PT20M"}},
        TriggerCase{"DateWithFloatingAlarm",
                    Event({"DTSTART;VALUE=DATE:20200113"}, At("20200112T180000")),
                    {"TRIGGER:-PT6H"}},
        TriggerCase{"DateWithoutValueParameter",
                    Event({"DTSTART:20200113"}, At("20200113T090000")),
                    {"TRIGGER:PT9H"}},
        TriggerCase{
            "OtherParametersStay",
            Event({"DTSTART:20200113T100000Z"}, "TRIGGER;X-A=1;VALUE=DATE-TIME;X-B=2:20200113T093000Z"),
            {"TRIGGER;X-A=1;X-B=2:-PT30M"}},
        TriggerCase{"OnlyItsOwnEventCounts",
                    Concat(Event({}, At("20200113T093000Z")),
                           Event({"DTSTART:20200113T100000Z"}, At("20200113T094500Z"))),
                    {"TRIGGER:-PT15H", "TRIGGER:-PT15M"}},
        TriggerCase{
            "StartInsideTheAlarmDoesNotCount",
            Event({}, At("20200113T093000Z"), {"BEGIN:VALARM", "DTSTART:20200113T100000Z", "END:VALARM"}),
            {"TRIGGER:-PT15H"}}),
    [](const ::testing::TestParamInfo<TriggerCase>& info) { return info.param.name; });

// RELATED=END measures from DTEND, from DTSTART plus DURATION, or from DUE for a task: 10:00 plus
// PT1H is 11:00, so an alarm at 11:15 becomes PT15M. A task with only DUE is measured from DUE and
// gains RELATED=END, since a reader would otherwise apply the offset to the start; from 15 April
// 23:59:59 back to 3 April 12:00 is -P12DT11H59M59S. An explicit RELATED=START is not overruled
// that way and ends in -PT15H when there is no start.
INSTANTIATE_TEST_SUITE_P(
    RelatedToTheEnd, AbsoluteTriggerTest,
    ::testing::Values(
        TriggerCase{"EventEnd",
                    Event({"DTSTART:20200113T100000Z", "DTEND:20200113T113000Z"},
                          "TRIGGER;RELATED=END;VALUE=DATE-TIME:20200113T112500Z"),
                    {"TRIGGER;RELATED=END:-PT5M"}},
        TriggerCase{"StartPlusDuration",
                    Event({"DTSTART:20200113T100000Z", "DURATION:PT1H"},
                          "TRIGGER;RELATED=\"END\";VALUE=DATE-TIME:20200113T111500Z"),
                    {"TRIGGER;RELATED=\"END\":PT15M"}},
        TriggerCase{"ExplicitStart",
                    Event({"DTSTART:20200113T100000Z", "DTEND:20200113T113000Z"},
                          "TRIGGER;RELATED=START;VALUE=DATE-TIME:20200113T093000Z"),
                    {"TRIGGER;RELATED=START:-PT30M"}},
        TriggerCase{
            "NoEnd",
            Event({"DTSTART:20200113T100000Z"}, "TRIGGER;RELATED=END;VALUE=DATE-TIME:20200113T093000Z"),
            {"TRIGGER;RELATED=END:-PT15H"}},
        TriggerCase{"TaskStart",
                    Todo({"DTSTART:20200113T100000Z", "DUE:20200114T100000Z"}, At("20200113T093000Z")),
                    {"TRIGGER:-PT30M"}},
        TriggerCase{"TaskDue",
                    Todo({"DTSTART:20200113T100000Z", "DUE:20200114T100000Z"},
                         "TRIGGER;RELATED=END;VALUE=DATE-TIME:20200114T090000Z"),
                    {"TRIGGER;RELATED=END:-PT1H"}},
        TriggerCase{"TaskWithOnlyDueGainsRelatedEnd",
                    Todo({"DUE:19980415T235959"}, At("19980403T120000")),
                    {"TRIGGER;RELATED=END:-P12DT11H59M59S"}},
        TriggerCase{"TaskWithOnlyDueAndExplicitStart",
                    Todo({"DUE:20200114T100000Z"}, "TRIGGER;RELATED=START;VALUE=DATE-TIME:20200114T090000Z"),
                    {"TRIGGER;RELATED=START:-PT15H"}}),
    [](const ::testing::TestParamInfo<TriggerCase>& info) { return info.param.name; });

// Where the distance cannot be known, the trigger becomes -PT15H and keeps its other parameters.
// That covers a missing or impossible start, a UTC time against a floating one, a zone without a
// definition, a value that cannot be read or does not fit its type, and an alarm that is not
// inside an event or task. In UtcAgainstFloating the digits lie half an hour apart, so subtracting
// them anyway would give -PT30M and fail the case.
INSTANTIATE_TEST_SUITE_P(
    Fallback, AbsoluteTriggerTest,
    ::testing::Values(
        TriggerCase{"NoStart", Event({"DTEND:20200113T100000Z"}, At("20200113T093000Z")), {"TRIGGER:-PT15H"}},
        TriggerCase{"UtcAgainstFloating",
                    Event({"DTSTART:20200113T100000"}, At("20200113T093000Z")),
                    {"TRIGGER:-PT15H"}},
        TriggerCase{"FloatingAgainstUtc",
                    Event({"DTSTART:20200113T100000Z"}, At("20200113T093000")),
                    {"TRIGGER:-PT15H"}},
        TriggerCase{"ZoneWithoutDefinition",
                    Event({"DTSTART;TZID=Europe/Berlin:20200113T100000"}, At("20200113T093000Z")),
                    {"TRIGGER:-PT15H"}},
        TriggerCase{"TwoZonesWithoutDefinitions",
                    Event({"DTSTART;TZID=Europe/Berlin:20200113T100000"},
                          "TRIGGER;TZID=Europe/Paris;VALUE=DATE-TIME:20200113T093000"),
                    {"TRIGGER;TZID=Europe/Paris:-PT15H"}},
        TriggerCase{"DateWithUtcAlarm",
                    Event({"DTSTART;VALUE=DATE:20200113"}, At("20200112T180000Z")),
                    {"TRIGGER:-PT15H"}},
        TriggerCase{
            "DateAsAlarm", Event({"DTSTART;VALUE=DATE:20200113"}, At("20200112")), {"TRIGGER:-PT15H"}},
        TriggerCase{"UnreadableAlarm",
                    Event({"DTSTART:20200113T100000Z"}, At("2020-01-13T09:30:00Z")),
                    {"TRIGGER:-PT15H"}},
        TriggerCase{"ImpossibleStart",
                    Event({"DTSTART:20200231T100000Z"}, At("20200113T093000Z")),
                    {"TRIGGER:-PT15H"}},
        TriggerCase{"StartOfAnotherType",
                    Event({"DTSTART;VALUE=DATE:20200113T100000Z"}, At("20200113T093000Z")),
                    {"TRIGGER:-PT15H"}},
        TriggerCase{"UnreadableDuration",
                    Event({"DTSTART:20200113T100000Z", "DURATION:1H"},
                          "TRIGGER;RELATED=END;VALUE=DATE-TIME:20200113T093000Z"),
                    {"TRIGGER;RELATED=END:-PT15H"}},
        TriggerCase{"AlarmOutsideAComponent",
                    {"BEGIN:VALARM", At("20200113T093000Z"), "END:VALARM"},
                    {"TRIGGER:-PT15H"}},
        TriggerCase{"TriggerDirectlyInTheEvent",
                    {"BEGIN:VEVENT", "DTSTART:20200113T100000Z", At("20200113T093000Z"), "END:VEVENT"},
                    {"TRIGGER:-PT15H"}},
        TriggerCase{"AlarmInAJournal",
                    {"BEGIN:VJOURNAL", "DTSTART:20200113T100000Z", "BEGIN:VALARM", At("20200113T093000Z"),
                     "END:VALARM", "END:VJOURNAL"},
                    {"TRIGGER:-PT15H"}}),
    [](const ::testing::TestParamInfo<TriggerCase>& info) { return info.param.name; });

// A local time is turned into UTC with the offset in force at that moment. In winter Berlin's
// 10:00 is 09:00Z, so an alarm at 08:30Z is -PT30M; in July it is 08:00Z. On 29 March 2020 01:30
// is still +0100 and 03:00 already +0200. In US-Fictitious the first-Sunday rule ended in 1998, so
// 10 April 2000 is still -0500 and 10:00 is 15:00Z. Times before the first observance give -PT15H.
// So does a zone with one unusable observance, even on 13 January, where its winter part would
// apply.
INSTANTIATE_TEST_SUITE_P(
    Zones, AbsoluteTriggerTest,
    ::testing::Values(
        TriggerCase{
            "Winter",
            Concat(kBerlin, Event({"DTSTART;TZID=Europe/Berlin:20200113T100000"}, At("20200113T083000Z"))),
            {"TRIGGER:-PT30M"}},
        TriggerCase{
            "Summer",
            Concat(kBerlin, Event({"DTSTART;TZID=Europe/Berlin:20200713T100000"}, At("20200713T073000Z"))),
            {"TRIGGER:-PT30M"}},
        TriggerCase{
            "BeforeTheSpringChange",
            Concat(kBerlin, Event({"DTSTART;TZID=Europe/Berlin:20200329T013000"}, At("20200329T000000Z"))),
            {"TRIGGER:-PT30M"}},
        TriggerCase{
            "AfterTheSpringChange",
            Concat(kBerlin, Event({"DTSTART;TZID=Europe/Berlin:20200329T030000"}, At("20200329T003000Z"))),
            {"TRIGGER:-PT30M"}},
        TriggerCase{
            "LastWeekOfSummerTime",
            Concat(kBerlin, Event({"DTSTART;TZID=Europe/Berlin:20201022T100000"}, At("20201022T074500Z"))),
            {"TRIGGER:-PT15M"}},
        TriggerCase{
            "ZoneAfterTheEvent",
            Concat(Event({"DTSTART;TZID=Europe/Berlin:20200113T100000"}, At("20200113T083000Z")), kBerlin),
            {"TRIGGER:-PT30M"}},
        TriggerCase{
            "OneOffsetAllYear",
            Concat(kKolkata, Event({"DTSTART;TZID=Asia/Kolkata:20200713T100000"}, At("20200713T040000Z"))),
            {"TRIGGER:-PT30M"}},
        TriggerCase{"UtcStartZonedAlarm",
                    Concat(kKolkata, Event({"DTSTART:20200713T043000Z"},
                                           "TRIGGER;TZID=Asia/Kolkata;VALUE=DATE-TIME:20200713T093000")),
                    {"TRIGGER;TZID=Asia/Kolkata:-PT30M"}},
        TriggerCase{"TwoDefinedZones",
                    Concat(Concat(kBerlin, kKolkata),
                           Event({"DTSTART;TZID=Europe/Berlin:20200113T100000"},
                                 "TRIGGER;TZID=Asia/Kolkata;VALUE=DATE-TIME:20200113T140000")),
                    {"TRIGGER;TZID=Asia/Kolkata:-PT30M"}},
        TriggerCase{"DayBeforeTheSecondSunday",
                    Concat(kNewYork,
                           Event({"DTSTART;TZID=America/New_York:20210313T100000"}, At("20210313T143000Z"))),
                    {"TRIGGER:-PT30M"}},
        TriggerCase{"DayAfterTheSecondSunday",
                    Concat(kNewYork,
                           Event({"DTSTART;TZID=America/New_York:20210315T100000"}, At("20210315T133000Z"))),
                    {"TRIGGER:-PT30M"}},
        // March 2020 has five Sundays: the second last is the 22nd.
        TriggerCase{"SecondLastSunday",
                    Concat(BerlinWith({"DTSTART:16010101T020000", "TZOFFSETFROM:+0100", "TZOFFSETTO:+0200",
                                       "RRULE:FREQ=YEARLY;BYDAY=-2SU;BYMONTH=3"}),
                           Event({"DTSTART;TZID=Europe/Berlin:20200325T100000"}, At("20200325T073000Z"))),
                    {"TRIGGER:-PT30M"}},
        TriggerCase{"RuleStillInForce",
                    Concat(kFictitious,
                           Event({"DTSTART;TZID=US-Fictitious:19970410T100000"}, At("19970410T133000Z"))),
                    {"TRIGGER:-PT30M"}},
        TriggerCase{"RuleEndedByUntil",
                    Concat(kFictitious,
                           Event({"DTSTART;TZID=US-Fictitious:20000410T100000"}, At("20000410T143000Z"))),
                    {"TRIGGER:-PT30M"}},
        TriggerCase{"RuleThatReplacedIt",
                    Concat(kFictitious,
                           Event({"DTSTART;TZID=US-Fictitious:20000501T100000"}, At("20000501T133000Z"))),
                    {"TRIGGER:-PT30M"}},
        TriggerCase{"BeforeEveryObservance",
                    Concat(kFictitious,
                           Event({"DTSTART;TZID=US-Fictitious:19500501T100000"}, At("19500501T133000Z"))),
                    {"TRIGGER:-PT15H"}},
        TriggerCase{"RuleOfAnotherForm",
                    Concat(BerlinWith({"DTSTART:16010101T020000", "TZOFFSETFROM:+0100", "TZOFFSETTO:+0200",
                                       "RRULE:FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=29"}),
                           Event({"DTSTART;TZID=Europe/Berlin:20200113T100000"}, At("20200113T083000Z"))),
                    {"TRIGGER:-PT15H"}},
        TriggerCase{"ObservanceWithRdate",
                    Concat(BerlinWith({"DTSTART:20200329T020000", "RDATE:20210328T020000",
                                       "TZOFFSETFROM:+0100", "TZOFFSETTO:+0200"}),
                           Event({"DTSTART;TZID=Europe/Berlin:20200113T100000"}, At("20200113T083000Z"))),
                    {"TRIGGER:-PT15H"}},
        TriggerCase{"ObservanceWithoutOffset",
                    Concat(BerlinWith({"DTSTART:16010101T020000", "TZOFFSETFROM:+0100",
                                       "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3"}),
                           Event({"DTSTART;TZID=Europe/Berlin:20200113T100000"}, At("20200113T083000Z"))),
                    {"TRIGGER:-PT15H"}},
        TriggerCase{"ZoneWithoutObservances",
                    Concat({"BEGIN:VTIMEZONE", "TZID:Europe/Berlin", "END:VTIMEZONE"},
                           Event({"DTSTART;TZID=Europe/Berlin:20200113T100000"}, At("20200113T083000Z"))),
                    {"TRIGGER:-PT15H"}}),
    [](const ::testing::TestParamInfo<TriggerCase>& info) { return info.param.name; });

// A line object that stands twice in Lines is rewritten once, from its
// place in the alarm.
TEST(AbsoluteTrigger, SharedLineIsRewrittenOnce) {
  VCalendar cal = Cal(Event({"DTSTART:20200113T100000Z"}, At("20200113T093000Z")));
  // The result serves as an index below, where a negative one would reach outside the lines, hence
  // the ASSERT.
  const int at = cal.TagExists("TRIGGER", "");
  ASSERT_GE(at, 0);
  // The second entry refers to the same object but stands behind END:VCALENDAR, outside any alarm.
  // A trigger outside an alarm gets -PT15H, so working from this place would show in the result.
  cal.lines.push_back(cal.lines[at]);
  RepairZonesAndAlarms(cal);
  EXPECT_EQ(EncodeLine(*cal.lines[at]), "TRIGGER:-PT30M");
}

// Zero parts are left out, as the hours are when -86460 becomes -P1DT1M, except for minutes
// between hours and seconds, as in PT1H0M5S for 3605. Days are not gathered into weeks: 14 of them
// give P14D. Zero is PT0S, not an empty duration.
TEST(Duration, FormatsAndReadsBack) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {-1800, "-PT30M"},     {-5400, "-PT1H30M"}, {-86400, "-P1D"},     {-93600, "-P1DT2H"},
      {-45, "-PT45S"},       {0, "PT0S"},         {600, "PT10M"},       {3605, "PT1H0M5S"},
      {90061, "P1DT1H1M1S"}, {-86460, "-P1DT1M"}, {14 * 86400, "P14D"}, {-3600, "-PT1H"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(FormatDuration(seconds), text) << seconds;
    // The parsed result is an optional, and an empty one never equals a number, so a failed parse
    // shows here too.
    EXPECT_EQ(ParseDuration(text), seconds) << text;
  }
  // Steps through a little over two days on both sides of zero. 997 shares no factor with 60, so
  // the seconds part keeps changing.
  for (std::int64_t s = -200000; s <= 200000; s += 997) EXPECT_EQ(ParseDuration(FormatDuration(s)), s) << s;
}

// These forms are not what FormatDuration writes but must be read: a plus sign, weeks, hours and
// seconds without minutes, more than 59 minutes, and zero days. P2W is 14 times 86400, or 1209600
// seconds, and PT90M is 5400, which would be written back as PT1H30M.
TEST(Duration, ReadsOtherWritersForms) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {"+PT15M", 900}, {"P2W", 1209600}, {"-P1W", -604800}, {"PT1H5S", 3605}, {"PT90M", 5400}, {"P0D", 0},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(ParseDuration(text), seconds) << text;
}

// Units must come in order and once each, hours and smaller need the T, weeks stand alone, and a T
// needs something behind it. A sign belongs at the front only, numbers are whole, letters are
// upper case and blanks are not skipped. A number of ten digits is refused as well.
TEST(Duration, RejectsWhatIsNoDuration) {
  for (std::string_view text : {"", "P", "PT", "-", "-P", "1D", "P1H", "PT1M1H", "PT1S1M", "P1W2D", "P1DT",
                                "PT-1M", "PT1.5H", "pt1m", "P1D ", " P1D", "PT1234567890S", "P1D1D"}) {
    // Compared with nullopt and not with zero, because P0D and PT0S are valid and give 0.
    EXPECT_EQ(ParseDuration(text), std::nullopt) << text;
  }
}

// The sign is required and is followed by exactly four or six digits, with no colon. +053000 is 5
// times 3600 plus 30 times 60, or 19800; the sign covers the whole value, so -000030 is -30. A
// minute part of 60 is refused, and "++100" has the right length but a sign where a digit belongs.
TEST(UtcOffset, ReadsSignedHoursMinutesAndSeconds) {
  const std::pair<std::string, std::optional<std::int32_t>> cases[] = {
      {"+0100", 3600},
      {"-0500", -18000},
      {"+053000", 19800},
      {"-000030", -30},
      {"+0000", 0},
      {"0100", std::nullopt},
      {"+01", std::nullopt},
      {"+0160", std::nullopt},
      {"+01:00", std::nullopt},
      {"++100", std::nullopt},
      {"+01000", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, offset] : cases) EXPECT_EQ(ParseUtcOffset(text), offset) << text;
}

}  // namespace
}  // namespace kvr::vcalendar
