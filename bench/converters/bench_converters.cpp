// Conversion throughput per PIM type and source kind, single core: decode
// the stored item, convert it, serialise the result (what one migrated item
// costs before it goes on the wire). Typical items are 1-3 KB; the photo
// cases carry a 100 KB picture.
//
//   cmake --preset release -B build/release
//   cmake --build build/release --target bench_converters
//   build/release/bench/converters/bench_converters
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "parsers/communigate.h"
#include "parsers/kerio.h"
#include "platform/allocator.h"

namespace kvr::parsers {

using mime::Decoded;
namespace {

// Every parser that Convert builds is constructed with this one address. It is declared before the
// other namespace-scope objects here, and those are initialised in order of declaration.
const std::string kUser = "bench@example.com";

// The allocator settings kvr makes at start-up, so items are measured as the
// program converts them.
const bool kAllocatorTuned = (platform::TuneAllocator(), true);

// Builds the top-level header block and ends it with the blank line, so a caller appends the body
// directly. content_type is pasted in verbatim, parameters included, and must not carry its own
// line break.
std::string Header(std::string_view content_type) {
  return "From: <owner@example.com>\r\nSubject: Benchmark item\r\n"
         "Date: Mon, 06 Jan 2020 08:00:00 +0100\r\nMessage-ID: <bench@example.com>\r\n"
         "MIME-Version: 1.0\r\nContent-Type: " +
         std::string(content_type) + "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
}

// extra goes in just before END:VCARD, so it has to be whole property lines, each ending in CRLF;
// otherwise the END line would merge into the last property. The photo case passes its PHOTO
// property this way.
std::string CardBody(std::string_view extra = "") {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:-//Example//Contacts 1.0//EN\r\n"
         "N:Lovelace;Ada;Augusta;Countess;\r\nFN:Ada Lovelace\r\n"
         "ORG:Analytical Engines Ltd.;Research and Development\r\nTITLE:Mathematician\r\n"
         "X-ASSISTANT:Charles Babbage\r\nX-MANAGER:Mary Somerville\r\nICQ:123456789\r\n"
         "item1.EMAIL;TYPE=INTERNET,pref:ada@example.org\r\nitem1.X-ABLabel:_$!<Other>!$_\r\n"
         "EMAIL;TYPE=INTERNET,WORK;CN=\"Ada L.\":ada@engines.example\r\n"
         "EMAIL;TYPE=INTERNET:ada.private@example.net\r\n"
         "TEL;TYPE=CELL,PREF:+44 7700 900123\r\nTEL;TYPE=HOME:+44 20 7946 0000\r\n"
         "TEL;TYPE=WORK,FAX:+44 20 7946 0001\r\nTEL:+44 20 7946 0999\r\n"
         "item2.ADR;TYPE=HOME:;;12 St James's Square;London;;SW1Y 4JH;United Kingdom\r\n"
         "item2.X-ABADR:gb\r\nADR;TYPE=WORK:;Floor 3;1 Engine Street;Cambridge;;CB1 1AA;United "
         "Kingdom\r\nURL;TYPE=WORK:https://engines.example/ada\r\n"
         "NOTE:Met at the Royal Society\\, 1833.\\nInterested in the Difference Engine and "
         "its successor\\; wrote the first published algorithm.\\tFollow up in spring.\r\n"
         "BDAY:1815-12-10\r\nCATEGORIES:Science,Friends\r\nREV:20190501T100000Z\r\n" +
         std::string(extra) + "END:VCARD\r\n";
}

// Base64 text of `bytes` pseudo-random bytes, folded for a vCard (one
// leading space per continuation line).
std::string Photo(size_t bytes, bool folded) {
  // Exactly 64 symbols, matching the six-bit index taken below; the terminating NUL at index 64 is
  // out of reach.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The fixed seed makes the text identical in every run, so timings compare like with like. It
  // must not be zero: the shifts and xors below would then yield zero forever.
  uint32_t x = 2463534242u;
  // Rounds up to whole groups of four characters per three bytes. For 100 * 1024 = 102400 bytes
  // this is 34134 * 4 = 136536 characters, written without '=' padding.
  const size_t chars = (bytes + 2) / 3 * 4;
  for (size_t i = 0; i < chars; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    // Breaks come between runs of 76 characters, not before the first or after the last, so
    // callers supply the closing line end. 136536 characters get 1796 breaks. The folded form adds
    // a space that marks a vCard continuation line.
    if (i && i % 76 == 0) out += folded ? "\r\n " : "\r\n";
    out += kAlphabet[x & 63];
  }
  return out;
}

// Both layouts share the outer card and the same 20 members; begin and end name the enclosing
// component and must match each other. The kerio form nests a four-line X-DL-ITEM block per
// member, the other writes one MEMBER line.
std::string DistributionList(std::string_view begin, std::string_view end, bool kerio) {
  std::string body = std::string(begin) + "\r\nVERSION:3.0\r\nN:Project Team\r\nFN:Project Team\r\n";
  for (int i = 0; i < 20; ++i) {
    std::string n = std::to_string(i);
    body += kerio ? "BEGIN:X-DL-ITEM\r\nNAME:Member " + n + "\r\nEMAIL:member" + n +
                        "@example.org\r\nEND:X-DL-ITEM\r\n"
                  : "MEMBER;CN=\"Member " + n + "\":member" + n + "@example.org\r\n";
  }
  return body + std::string(end) + "\r\n";
}

// A monthly series and one moved occurrence, tied together by the same UID. BYDAY=2MO from 13
// January 2020 gives 10 February, which the second VEVENT names in RECURRENCE-ID and moves to the
// 11th. The TZID holds commas and a colon, so it is quoted wherever it is a parameter, and
// DESCRIPTION continues on a folded line.
const std::string kCalendar =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Calendar 1.0//EN\r\n"
    "BEGIN:VTIMEZONE\r\nTZID:(UTC+01:00) Amsterdam, Berlin, Bern, Rome, Stockholm, Vienna\r\n"
    "BEGIN:STANDARD\r\nDTSTART:16010101T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
    "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\n"
    "DTSTART:16010101T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
    "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n"
    "BEGIN:VEVENT\r\nUID:040000008200E00074C5B7101A82E00800000000\r\nSUMMARY:Quarterly review\r\n"
    "DTSTART;TZID=\"(UTC+01:00) Amsterdam, Berlin, Bern, Rome, Stockholm, "
    "Vienna\":20200113T100000\r\n"
    "DTEND;TZID=\"(UTC+01:00) Amsterdam, Berlin, Bern, Rome, Stockholm, "
    "Vienna\":20200113T113000\r\n"
    "DTSTAMP:20200106T070000Z\r\nRRULE:FREQ=MONTHLY;BYDAY=2MO\r\n"
    "LOCATION;OTHER=Room 5:Main building\r\n"
    "URL;VALUE=URI:https://intranet.example.com/review?a=1,b=2;c=3\r\n"
    "DESCRIPTION:Bring the numbers\\, please.\\nAgenda: results\\, plans\\, budget.\\n\r\n"
    " Room booked until noon.\r\n"
    "ATTENDEE;CN=\"Team, Blue\";ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION:mailto:blue@example.com\r\n"
    "ATTENDEE;CN=Grace;ROLE=OPT-PARTICIPANT;PARTSTAT=ACCEPTED:mailto:grace@example.com\r\n"
    "ATTENDEE;CN=Alan;ROLE=REQ-PARTICIPANT;PARTSTAT=TENTATIVE:mailto:alan@example.com\r\n"
    "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;VALUE=DATE-TIME:20200113T083000Z\r\n"
    "DESCRIPTION:Reminder\r\nEND:VALARM\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:040000008200E00074C5B7101A82E00800000000\r\n"
    "RECURRENCE-ID;TZID=\"(UTC+01:00) Amsterdam, Berlin, Bern, Rome, Stockholm, "
    "Vienna\":20200210T100000\r\nSUMMARY:Quarterly review (moved)\r\n"
    "DTSTART;TZID=\"(UTC+01:00) Amsterdam, Berlin, Bern, Rome, Stockholm, "
    "Vienna\":20200211T100000\r\n"
    "ATTENDEE;CN=Grace:mailto:grace@example.com\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// The due date has no time of day, while the alarm is an absolute UTC moment on the day before.
// The doubled backslashes put iCalendar escapes, not real line breaks or bare commas, into the
// text.
const std::string kTask =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Tasks 1.0//EN\r\nBEGIN:VTODO\r\n"
    "DTSTAMP:20200203T064500Z\r\nSUMMARY:Prepare the quarterly report for the board\r\n"
    "DESCRIPTION:Collect the figures from sales\\, finance and operations.\\nDraft the "
    "summary\\, check it with the team and send it out a week before the meeting.\r\n"
    "DUE;VALUE=DATE:20200415\r\nPRIORITY:1\r\nSTATUS:NEEDS-ACTION\r\nPERCENT-COMPLETE:20\r\n"
    "CATEGORIES:Work,Reports\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\n"
    "TRIGGER;VALUE=DATE-TIME:20200414T070000Z\r\nDESCRIPTION:Report due\r\nEND:VALARM\r\n"
    "END:VTODO\r\nEND:VCALENDAR\r\n";

std::string NoteText() {
  std::string text;
  for (int i = 0; i < 12; ++i) {
    // Ends each line with the two characters backslash and n, the escaped form a VNOTE's TEXT
    // needs to stay on one physical line.
    text += "Line " + std::to_string(i) + ": remember to buy milk, bread, cheese and eggs\\n";
  }
  return text;
}

// Builds all samples on the first call and keeps them until the program ends, so the returned
// reference stays valid. name must be one of the keys filled in below, because the lookup result
// is dereferenced unchecked.
const std::string& Item(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> items = [] {
    std::map<std::string, std::string, std::less<>> m;
    m["kerio/contact"] = Header("text/x-vcard; charset=\"utf-8\"") + CardBody();
    m["communigate/contact"] = Header("text/x-vcard; charset=\"utf-8\"") + CardBody();
    m["kerio/group"] =
        Header("text/x-vcard-dl; charset=\"utf-8\"") + DistributionList("BEGIN:VCARD", "END:VCARD", true);
    m["communigate/group"] = Header("text/x-vgroup") + DistributionList("BEGIN:VGROUP", "END:VGROUP", false);
    // Here the picture is a separate attachment, so its base64 is broken by plain CRLF. Photo
    // leaves the last line open, hence the CRLF before the closing boundary.
    m["kerio/photo"] = Header("multipart/mixed; boundary=\"kb\"") +
                       "--kb\r\nContent-Type: text/vcard; charset=utf-8\r\n\r\n" + CardBody() +
                       "--kb\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
                       "filename=\"photo.jpg\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                       Photo(100 * 1024, false) + "\r\n--kb--\r\n";
    // The same picture as a property inside the card, so its line breaks must be vCard folds; a
    // plain CRLF would end the PHOTO value early.
    m["communigate/photo"] = Header("text/x-vcard; charset=\"utf-8\"") +
                             CardBody("PHOTO;ENCODING=b;TYPE=JPEG:" + Photo(100 * 1024, true) + "\r\n");
    m["kerio/event"] = Header("text/calendar; charset=UTF-8") + kCalendar;
    m["communigate/event"] = Header("text/calendar; method=\"REQUEST\"") + kCalendar;
    m["kerio/task"] = Header("text/calendar; charset=UTF-8") + kTask;
    m["communigate/task"] = Header("text/calendar") + kTask;
    m["kerio/note"] = Header("text/vnote; charset=UTF-8") +
                      "BEGIN:VNOTE\r\nVERSION:1.1\r\nTEXT:" + NoteText() +
                      "\r\nX-KERIO-COLOR:yellow\r\nEND:VNOTE\r\n";
    std::string plain = NoteText();
    // Turns the escaped breaks into real ones for the plain-text body. Each pass removes one
    // occurrence and inserts none, so the loop ends after the 12 lines.
    for (size_t p; (p = plain.find("\\n")) != std::string::npos;) plain.replace(p, 2, "\r\n");
    m["communigate/note"] = Header("text/plain; charset=utf-8") + plain;
    return m;
  }();
  return items.find(name)->second;
}

// Selects the parser method separately from the item name, since groups and photo cards also go
// through ParseContact.
enum class Type { kContact, kEvent, kTask, kNote };

// P needs a constructor taking the user and the four Parse methods called below. Only parsing and
// serialising are timed: the parser, the sample and the item are prepared before the loop.
template <class P>
void Convert(benchmark::State& state, std::string_view name, Type type) {
  const P parser(kUser);
  const std::string& raw = Item(name);
  const FetchedItem item{1234, raw};
  for (auto _ : state) {
    // Declared inside the loop so that no iteration reuses the previous result; its construction
    // and destruction count towards the time.
    Decoded got;
    switch (type) {
      case Type::kContact:
        got = parser.ParseContact(item);
        break;
      case Type::kEvent:
        got = parser.ParseEvent(item);
        break;
      case Type::kTask:
        got = parser.ParseTask(item);
        break;
      case Type::kNote:
        got = parser.ParseNote(item);
        break;
    }
    // A failed conversion ends the benchmark as an error, before any throughput is set, so a quick
    // failure cannot pass for a fast conversion.
    if (got.error) {
      state.SkipWithError(got.error->message.c_str());
      return;
    }
    std::string wire = got.message.GetMessage();
    // Keeps the serialised string observable, so the optimiser cannot drop the work that produced
    // it.
    benchmark::DoNotOptimize(wire.data());
  }
  state.SetItemsProcessed(state.iterations());
  // Throughput counts the stored input, not the serialised output. The cast keeps the
  // multiplication in signed 64-bit arithmetic.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(raw.size()));
  state.counters["item_bytes"] = static_cast<double>(raw.size());
}

void KerioContact(benchmark::State& s) { Convert<Kerio>(s, "kerio/contact", Type::kContact); }
// The group is parsed as a contact; the item's content type and body are what set it apart.
void KerioGroup(benchmark::State& s) { Convert<Kerio>(s, "kerio/group", Type::kContact); }
void KerioPhoto(benchmark::State& s) { Convert<Kerio>(s, "kerio/photo", Type::kContact); }
void KerioEvent(benchmark::State& s) { Convert<Kerio>(s, "kerio/event", Type::kEvent); }
void KerioTask(benchmark::State& s) { Convert<Kerio>(s, "kerio/task", Type::kTask); }
void KerioNote(benchmark::State& s) { Convert<Kerio>(s, "kerio/note", Type::kNote); }
void CommunigateContact(benchmark::State& s) {
  Convert<Communigate>(s, "communigate/contact", Type::kContact);
}
void CommunigateGroup(benchmark::State& s) { Convert<Communigate>(s, "communigate/group", Type::kContact); }
void CommunigatePhoto(benchmark::State& s) { Convert<Communigate>(s, "communigate/photo", Type::kContact); }
void CommunigateEvent(benchmark::State& s) { Convert<Communigate>(s, "communigate/event", Type::kEvent); }
void CommunigateTask(benchmark::State& s) { Convert<Communigate>(s, "communigate/task", Type::kTask); }
void CommunigateNote(benchmark::State& s) { Convert<Communigate>(s, "communigate/note", Type::kNote); }

// Registration order is also the default running order. Iteration counts are left to the library,
// so a photo case may run far fewer times than a note.
BENCHMARK(KerioContact);
BENCHMARK(KerioGroup);
BENCHMARK(KerioPhoto);
BENCHMARK(KerioEvent);
BENCHMARK(KerioTask);
BENCHMARK(KerioNote);
BENCHMARK(CommunigateContact);
BENCHMARK(CommunigateGroup);
BENCHMARK(CommunigatePhoto);
BENCHMARK(CommunigateEvent);
BENCHMARK(CommunigateTask);
BENCHMARK(CommunigateNote);

}  // namespace
}  // namespace kvr::parsers
