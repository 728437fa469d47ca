// Throughput of the content formats, one item per iteration on one core:
// vCard read + write (3.0, and 2.1 through the conversion), and calendar
// read + METHOD insertion + Kerio repairs + write. "Typical" items are about
// 2 KB; the large ones are a card with a 40 KB photo and a 500-line calendar.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "vcalendar/repairs.h"
#include "vcalendar/vcalendar.h"
#include "vcard/vcard.h"

namespace {

using namespace kvr;

// Repeatable noise from a linear congruential generator with a fixed seed, so each run measures
// the same bytes. The unsigned product simply wraps at 32 bits. Digits come from the upper half
// because the low bits of such a generator repeat after short cycles: the first step gives x =
// 3554416254, whose upper half 54236 leaves 28, the letter c.
std::string Base64Like(size_t n) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  s.reserve(n);
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s += kAlphabet[(x >> 16) % 64];
  }
  return s;
}

// A business card of about 2 KB, in the shape phone and mail-client exports
// have: names, several phones, e-mails and addresses, a folded note.
std::string TypicalCard() {
  // The folds in NOTE cut words in two ("mo" and "rning"), so a reader has to drop the line break
  // and one blank to rejoin them. The loop at the end adds filler lines of 74 bytes until 1950 is
  // reached, and so passes it by at most 73.
  std::string c =
      "BEGIN:VCARD\r\n"
      "VERSION:3.0\r\n"
      "PRODID:-//Example Corp.//Address Book 9.1//EN\r\n"
      "N:Doe;John;Richter,James;Mr.;Sr.\r\n"
      "FN:Mr. John Richter James Doe Sr.\r\n"
      "NICKNAME:Johny,JJ\r\n"
      "ORG:Example Corporation;Research and Development;Platform Team\r\n"
      "TITLE:Principal Engineer\r\n"
      "ROLE:Architecture\r\n"
      "item1.EMAIL;TYPE=INTERNET,pref:john.doe@example.com\r\n"
      "item1.X-ABLabel:_$!<Work>!$_\r\n"
      "EMAIL;TYPE=INTERNET,HOME:johnny@example.org\r\n"
      "EMAIL;TYPE=INTERNET:jd@lists.example.net\r\n"
      "TEL;TYPE=WORK,VOICE;TYPE=pref:+1 555 0100 200\r\n"
      "TEL;TYPE=HOME,VOICE:+1 555 0100 300\r\n"
      "TEL;TYPE=CELL:+1 555 0100 400\r\n"
      "TEL;TYPE=WORK,FAX:+1 555 0100 500\r\n"
      "ADR;TYPE=WORK,pref:;Building 4, Floor 2;1 Example Plaza;Springfield;IL;62701;United States of "
      "America\r\n"
      "LABEL;TYPE=WORK:1 Example Plaza\\nSpringfield\\, IL 62701\\nUnited States of America\r\n"
      "ADR;TYPE=HOME:;;742 Evergreen Terrace;Springfield;IL;62704;United States of America\r\n"
      "URL;TYPE=WORK:http://www.example.com/people/john.doe\r\n"
      "BDAY:1980-03-21\r\n"
      "CATEGORIES:Colleagues,Architecture Board,Conference 2026\r\n"
      "X-SOCIALPROFILE;TYPE=linkedin:http://www.linkedin.com/in/john-doe-example\r\n"
      "NOTE:Met at the platform summit. Prefers e-mail over phone calls\\, and mo\r\n"
      " rning meetings over afternoon ones.\\nAssistant: Jane Roe (ext. 201).\\nPa\r\n"
      " rking: visitor lot B\\, badge at the front desk.\\nFollow up on the schema \r\n"
      " migration proposal before the end of the quarter.\r\n"
      "X-ANNIVERSARY:2005-06-18\r\n"
      "X-SPOUSE:Jane Doe\r\n"
      "X-ASSISTANT:Jane Roe\r\n"
      "X-MANAGER:Richard Roe\r\n"
      "GEO:39.7817;-89.6501\r\n"
      "TZ:-06:00\r\n"
      "UID:urn:uuid:4fbe8971-0bc3-424c-9c26-36c3e1eff6b1\r\n"
      "REV:20260101T120000Z\r\n";
  while (c.size() < 1950) c += "X-NOTE-EXTRA;TYPE=work:Additional remark about projects and availability\r\n";
  c += "END:VCARD\r\n";
  return c;
}

// Reopens the typical card by cutting its 11-byte END line, which must therefore stay last and
// unchanged there, then adds a picture and closes it again. The two cards differ only in PHOTO, so
// their timings show its cost.
std::string LargeCard() {
  std::string c = TypicalCard();
  c.resize(c.size() - std::string("END:VCARD\r\n").size());
  // 40 KB of Base64 folded at 74 columns, as exporters write it.
  std::string photo = Base64Like(40 * 1024);
  c += "PHOTO;ENCODING=b;TYPE=JPEG:";
  // 40960 digits make 553 full pieces and a last one of 38, which substr shortens by itself. The
  // fold goes before each piece but the first, which shares the line of the property name. 40960
  // is a multiple of 4, so the value needs no padding.
  for (size_t i = 0; i < photo.size(); i += 74) {
    if (i) c += "\r\n ";
    c += photo.substr(i, 74);
  }
  c += "\r\nEND:VCARD\r\n";
  return c;
}

// Holds forms that 2.1 has and 3.0 lacks: bare types such as TEL;WORK, quoted-printable text
// (Geb=C3=A4ude is Gebäude), and soft breaks, where a trailing = joins "Deutschl" to "and". The
// blank line after the picture ends its Base64 block in 2.1 and must stay.
std::string TypicalCard21() {
  return "BEGIN:VCARD\r\n"
         "VERSION:2.1\r\n"
         "N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:M=C3=BCller;J=C3=BCrgen;;Dr.;\r\n"
         "FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Dr. J=C3=BCrgen M=C3=BCller\r\n"
         "ORG:Example Corporation;Research and Development\r\n"
         "TITLE:Principal Engineer\r\n"
         "TEL;WORK;VOICE:+49 30 555 0100\r\n"
         "TEL;HOME;VOICE:+49 30 555 0200\r\n"
         "TEL;CELL;VOICE:+49 170 555 0300\r\n"
         "TEL;WORK;FAX:+49 30 555 0101\r\n"
         "ADR;WORK;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:;Geb=C3=A4ude 4;Beispielstra=C3=9Fe "
         "1;Berlin;;10115;Deutschland\r\n"
         "LABEL;WORK;ENCODING=QUOTED-PRINTABLE:Geb=C3=A4ude 4=0D=0ABeispielstra=C3=9Fe 1=0D=0A10115 "
         "Berlin=0D=0ADeutschl=\r\n"
         "and\r\n"
         "ADR;HOME:;;Musterweg 7;Potsdam;;14467;Deutschland\r\n"
         "EMAIL;PREF;INTERNET:juergen.mueller@example.com\r\n"
         "EMAIL;INTERNET:jm@example.org\r\n"
         "URL;WORK:http://www.example.com/people/mueller\r\n"
         "BDAY:19800321\r\n"
         "NOTE;ENCODING=QUOTED-PRINTABLE:Kennengelernt auf der Plattform-Konferenz.=0D=0ABevorzugt "
         "E-Mail.=0D=0A=\r\n"
         "Assistenz: Frau Schmidt (Durchwahl 201).=0D=0AParkplatz: Besucherparkplatz B, Ausweis am "
         "Empfang.\r\n"
         "X-MS-OL-DEFAULT-POSTAL-ADDRESS:2\r\n"
         "X-MS-IMADDRESS:juergen.mueller@im.example.com\r\n"
         "X-MS-MANAGER:Richard Roe\r\n"
         "X-MS-ASSISTANT:Frau Schmidt\r\n"
         "X-MS-SPOUSE;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:J=C3=BClia M=C3=BCller\r\n"
         "X-MS-ANNIVERSARY:20050618\r\n"
         "X-MS-CARDPICTURE;TYPE=JPEG;ENCODING=BASE64:\r\n"
         "    /9j/4AAQSkZJRgABAQEAYABgAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8UHRof\r\n"
         "    Hh0aHBwgJC4nICIsIxwcKDcpLDAxNDQ0Hyc5PTgyPC4zNDL/2wBDAQkJCQwLDBgNDRgyIRwh\r\n"
         "    MjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjL/wAARCAAB\r\n"
         "\r\n"
         "REV:20260101T120000Z\r\n"
         "END:VCARD\r\n";
}

// A meeting as a Kerio calendar item stores it: a time zone with its rules,
// one event with organizer, attendees, a monthly rule and an alarm.
std::string CalendarHead() {
  // Leaves the calendar open: callers append events and then END:VCALENDAR. There is no METHOD
  // line, as CalendarReadRepairWrite passes the method separately. The TZID contains commas and a
  // colon, so the events have to quote it as a parameter, and both spellings must match to name
  // the same zone.
  return "BEGIN:VCALENDAR\r\n"
         "PRODID:-//Kerio Technologies//Kerio Connect//EN\r\n"
         "VERSION:2.0\r\n"
         "BEGIN:VTIMEZONE\r\n"
         "TZID:(UTC+01:00) Amsterdam, Berlin, Bern, Rome, Stockholm, Vienna\r\n"
         "BEGIN:STANDARD\r\n"
         "DTSTART:16010101T030000\r\n"
         "TZOFFSETFROM:+0200\r\n"
         "TZOFFSETTO:+0100\r\n"
         "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\n"
         "END:STANDARD\r\n"
         "BEGIN:DAYLIGHT\r\n"
         "DTSTART:16010101T020000\r\n"
         "TZOFFSETFROM:+0100\r\n"
         "TZOFFSETTO:+0200\r\n"
         "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\n"
         "END:DAYLIGHT\r\n"
         "END:VTIMEZONE\r\n";
}

// Produces 25 lines, or 26 with DTSTAMP, counting folded ones; the size of LargeCalendar follows
// from this. Adding n to 1000 gives each event its own UID and keeps the length equal up to n =
// 8999.
std::string Event(int n, bool with_stamp) {
  std::string e =
      "BEGIN:VEVENT\r\n"
      "UID:040000008200E00074C5B7101A82E008000000000" +
      std::to_string(1000 + n) + "\r\n";
  if (with_stamp) e += "DTSTAMP:20260105T101500Z\r\n";
  // The dates fit together: 12 January 2026 is the second Monday of its month, as BYDAY=2MO asks,
  // and the alarm's 09:00 UTC is the 10:00 start at the winter offset of +0100. Keep them in step
  // when changing one.
  e += "SUMMARY:Architecture board - quarterly planning and review of the platform roadmap\r\n"
       "DTSTART;TZID=\"(UTC+01:00) Amsterdam, Berlin, Bern, Rome, Stockholm, Vienna\":20260112T100000\r\n"
       "DTEND;TZID=\"(UTC+01:00) Amsterdam, Berlin, Bern, Rome, Stockholm, Vienna\":20260112T113000\r\n"
       "RRULE:FREQ=MONTHLY;BYDAY=2MO\r\n"
       "LOCATION;OTHER=Building 4:Room 2.17\r\n"
       "URL;VALUE=URI:http://intranet.example.com/board?id=17,18;view=full\r\n"
       "ATTENDEE;CN=\"Doe, "
       "John\";ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED;RSVP=TRUE:mailto:john.doe@example.com\r\n"
       "ATTENDEE;CN=\"Roe, "
       "Jane\";ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:jane.roe@examp\r\n"
       " le.com\r\n"
       "ATTENDEE;CN=\"Smith, Anna\";ROLE=OPT-PARTICIPANT;PARTSTAT=TENTATIVE:mailto:anna.smith@example.com\r\n"
       "DESCRIPTION:Agenda: 1. roadmap status\\n2. schema migration proposal\\n3. ca\r\n"
       " pacity planning for the next quarter\\n4. any other business\r\n"
       "CLASS:PUBLIC\r\n"
       "PRIORITY:5\r\n"
       "TRANSP:OPAQUE\r\n"
       "SEQUENCE:2\r\n"
       "X-MICROSOFT-CDO-BUSYSTATUS:BUSY\r\n"
       "BEGIN:VALARM\r\n"
       "ACTION:DISPLAY\r\n"
       "DESCRIPTION:Reminder\r\n"
       "TRIGGER;VALUE=DATE-TIME:20260112T090000Z\r\n"
       "END:VALARM\r\n"
       "END:VEVENT\r\n";
  return e;
}

std::string TypicalCalendar() { return CalendarHead() + Event(0, true) + "END:VCALENDAR\r\n"; }

std::string LargeCalendar() {
  // The head has 18 lines and the first event 26, which makes 44. Each further event adds 25, so
  // 17 of them reach 469, still under 470, and an 18th brings 494. With the END line the calendar
  // has 19 events in 495 lines.
  std::string c = CalendarHead();
  int n = 0;
  // About 500 lines: the first event carries the DTSTAMP the others copy.
  while (std::count(c.begin(), c.end(), '\n') < 470) {
    c += Event(n, n == 0);
    ++n;
  }
  c += "END:VCALENDAR\r\n";
  return c;
}

void VCardDecodeEncode(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    vcard::Decoder d(text);
    Result<vcard::Card> card = d.Decode();
    if (!card) state.SkipWithError("decode failed");
    std::string out = vcard::EncodeToString(*card);
    // Marks the output as used, so that the compiler cannot drop the work that made it.
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  // Counts the input once per pass, so the rate refers to text read, not text written.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.counters["item_bytes"] = static_cast<double>(text.size());
}

// The contact converters' reading of a 2.1 card: read once, see the
// version, convert, read again, then write.
void VCard21ConvertDecodeEncode(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    vcard::Decoder probe(text);
    // Beyond the check this card is not used; the conversion starts from the text again. A pass
    // therefore costs two readings, one conversion and one write.
    Result<vcard::Card> first = probe.Decode();
    if (!first) state.SkipWithError("decode failed");
    Result<std::string> converted = vcard::ConvertV2ToV3(text);
    if (!converted) {
      state.SkipWithError("convert failed");
      break;
    }
    vcard::Decoder d(*converted);
    Result<vcard::Card> card = d.Decode();
    if (!card) state.SkipWithError("decode failed");
    std::string out = vcard::EncodeToString(*card);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.counters["item_bytes"] = static_cast<double>(text.size());
}

void CalendarReadRepairWrite(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // Parsed anew in each pass from the untouched text. Repairing one calendar again and again
    // would time the repairs on input already mended.
    vcalendar::VCalendar cal = vcalendar::NewVCalendar(text);
    cal.DetectTagMethod("text/calendar; charset=utf-8; method=\"REQUEST\"");
    vcalendar::RepairZonesAndAlarms(cal);
    vcalendar::RepairEvents(cal, "john.doe@example.com");
    vcalendar::RepairMonthlyRules(cal);
    vcalendar::EscapeUrlSeparators(cal);
    vcalendar::RenameFilenameToX(cal);
    vcalendar::RenameTitleToX(cal);
    vcalendar::RenameLocationOtherToX(cal);
    std::string out = cal.String();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.counters["item_bytes"] = static_cast<double>(text.size());
  // This extra parse comes after the loop and so stays out of the timing. It counts the parser's
  // entries, which need not equal the line breaks in the text.
  state.counters["lines"] = static_cast<double>(vcalendar::NewVCalendar(text).lines.size());
}

// Built once before main, so generating the items is not part of a measurement. LargeCard and
// LargeCalendar call the generators instead of reading these constants, so the order here is free.
const std::string kTypicalCard = TypicalCard();
const std::string kLargeCard = LargeCard();
const std::string kTypicalCard21 = TypicalCard21();
const std::string kTypicalCalendar = TypicalCalendar();
const std::string kLargeCalendar = LargeCalendar();

// The second argument becomes the suffix of the reported name, as in VCardDecodeEncode/typical,
// which --benchmark_filter can match.
BENCHMARK_CAPTURE(VCardDecodeEncode, typical, kTypicalCard);
BENCHMARK_CAPTURE(VCardDecodeEncode, large_photo, kLargeCard);
BENCHMARK_CAPTURE(VCard21ConvertDecodeEncode, typical, kTypicalCard21);
BENCHMARK_CAPTURE(CalendarReadRepairWrite, typical, kTypicalCalendar);
BENCHMARK_CAPTURE(CalendarReadRepairWrite, large_500_lines, kLargeCalendar);

}  // namespace
