// Calendars as real clients fold them (Outlook and Exchange with a tab, other
// writers at a blank), through the event and task conversions of both source
// kinds: an independent reader (Python's icalendar, tests/converters/
// ical_fields.py) must find the same UIDs, summaries, descriptions and
// attendees in the source and in the converted calendar. Outside CI the test
// is skipped when that reader is not installed; in CI it fails.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "parsers/communigate.h"
#include "parsers/kerio.h"
#include "parsers/vcard_steps.h"
#include "support.h"
#include "tools/tools.h"

namespace kvr::parsers {

using mime::Decoded;
using mime::DecodeResponse;
using mime::Message;
namespace {

constexpr std::uint32_t kUid = 31;
constexpr char kPython[] = "/usr/bin/python3";

bool ReaderInstalled() {
  std::string cmd = std::string(kPython) + " -c 'import icalendar' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

#define REQUIRE_READER()                                                                     \
  do {                                                                                       \
    if (!ReaderInstalled()) {                                                                \
      const char* ci = std::getenv("CI");                                                    \
      if (ci != nullptr && std::string(ci) == "true") FAIL() << "python3-icalendar missing"; \
      GTEST_SKIP() << "python3-icalendar not installed";                                     \
    }                                                                                        \
  } while (0)

// What the independent reader finds in each of `calendars`, in one run of
// it (a failed run is a test failure).
std::vector<std::string> Read(const std::vector<std::string>& calendars) {
  const test::TempDir dir("kvr-ical");
  std::string cmd = std::string(kPython) + " " + KVR_ICAL_FIELDS;
  for (size_t i = 0; i < calendars.size(); ++i) {
    const std::string file = dir / std::to_string(i);
    std::ofstream(file, std::ios::binary) << calendars[i];
    cmd += " '" + file + "'";
  }
  std::string out;
  int status = -1;
  if (FILE* p = ::popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    status = ::pclose(p);
  }
  EXPECT_EQ(status, 0) << out;
  std::vector<std::string> found;
  for (size_t pos = 0; (pos = out.find("== ", pos)) != std::string::npos;) {
    size_t body = out.find('\n', pos) + 1;
    size_t next = out.find("\n== ", body);
    found.push_back(out.substr(body, next == std::string::npos ? std::string::npos : next + 1 - body));
    pos = next == std::string::npos ? out.size() : next + 1;
  }
  EXPECT_EQ(found.size(), calendars.size()) << out;
  return found;
}

// The calendar of an item: the first text/calendar part of a multipart item,
// else the body, decoded when it is marked quoted-printable.
std::string CalendarOf(const Message& m) {
  const Message* entity = &m;
  if (m.IsMultipart()) {
    int index = GetVCalendarBodyIndex(m.parts);
    if (index < 0) return {};
    entity = &m.parts[index];
  }
  if (entity->header.Get("Content-Transfer-Encoding") == "quoted-printable") {
    return tools::DecodeQuotedPrintable(entity->body).value_or("not quoted-printable");
  }
  return entity->body;
}

struct Case {
  std::string name;
  std::string raw;
  // Values the reader must find, each on a line of its own.
  std::vector<std::string> found;
};

std::string Wrap(const std::string& calendar) {
  return "Subject: Export\r\nDate: Mon, 12 Oct 2020 09:30:00 +0200\r\n"
         "Content-Type: text/calendar; charset=\"utf-8\"\r\n\r\n" +
         calendar;
}

std::vector<Case> Cases() {
  const std::string data = test::DataDir();
  const std::string real = data + "/real/";
  return {
      {"kerio event",
       test::ReadFile(data + "/kerio/event/outlook-tab-folds.eml"),
       {"UID \"040000008200E00074C5B7101A82E00800000000B0D1F0D9E3C6D601000000000000000010000000"
        "A2F9C3E1D37B8A4C9E1F52B6A0C3D4E5\"",
        "ATTENDEE \"mailto:johndoe@example.com\" CN \"Doe, John\"",
        "ATTENDEE \"mailto:jane.roe@subsidiary.example.org\" CN \"Jane Roe\""}},
      {"kerio event with repairs",
       test::ReadFile(data + "/kerio/event/outlook2007-tab-folds-repairs.eml"),
       {"SUMMARY \"Monthly budget meeting of the department heads and the finance team\"",
        "ATTENDEE \"mailto:johndoe@example.com\" CN \"Doe, John\""}},
      {"kerio invitation, quoted-printable part",
       test::ReadFile(data + "/kerio/event/invitation-qp-tab-folds.eml"),
       {"ATTENDEE \"MAILTO:maria.fischer@example.com\" CN \"Fischer, Maria\""}},
      {"communigate event",
       test::ReadFile(data + "/communigate/event/outlook-tab-folds.eml"),
       {"ATTENDEE \"mailto:johndoe@example.com\" CN \"Doe, John\""}},
      {"task",
       test::ReadFile(data + "/kerio/task/tab-folds.eml"),
       {"UID \"040000008200E00074C5B7101A82E00800000000C2E4F6A8B0D2D601000000000000000010000000"
        "F1E2D3C4B5A6978877665544332211\""}},
      {"outlook meeting",
       Wrap(test::ReadFile(real + "kvr-outlook2010-meeting.ics")),
       {"SUMMARY \"Quarterly review of the project plan with the whole team and guests\""}},
      {"exchange series",
       Wrap(test::ReadFile(real + "kvr-exchange2010-series.ics")),
       {"ATTENDEE \"MAILTO:peter.miller@example.com\" CN \"Peter Miller\""}},
      {"sunbird",
       Wrap(test::ReadFile(real + "kvr-sunbird-todo-and-event.ics")),
       {"SUMMARY \"Read the script for the rehearsal on Friday and mark the cuts in this drama\""}},
      {"apple ical",
       Wrap(test::ReadFile(real + "kvr-apple-ical4.ics")),
       {"ATTENDEE \"mailto:john.doe@family.example.com\" CN \"Doe, John\""}},
  };
}

TEST(IndependentReader, FindsTheSameItemsBeforeAndAfterConversion) {
  REQUIRE_READER();
  const Kerio kerio("reader@example.com");
  const Communigate communigate("reader@example.com");
  using Conversion = Decoded (Parser::*)(const FetchedItem&) const;
  const std::pair<const char*, Conversion> conversions[] = {{"event", &Parser::ParseEvent},
                                                            {"task", &Parser::ParseTask}};
  // Every source calendar, then every converted one with the index of its
  // source.
  std::vector<std::string> calendars, names;
  std::vector<size_t> source_of;
  const std::vector<Case> cases = Cases();
  for (const Case& c : cases) {
    const Decoded source = DecodeResponse(c.raw, kUid);
    ASSERT_FALSE(source.error) << c.name;
    calendars.push_back(CalendarOf(source.message));
  }
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    const bool multipart = DecodeResponse(c.raw, kUid).message.IsMultipart();
    for (const Parser* parser :
         {static_cast<const Parser*>(&kerio), static_cast<const Parser*>(&communigate)}) {
      for (const auto& [what, convert] : conversions) {
        // Only the Kerio event conversion looks into the parts of a
        // multipart item; the others read its (empty) top-level body.
        if (multipart && !(parser == &kerio && std::string(what) == "event")) continue;
        const std::string name = c.name + ", " + (parser == &kerio ? "kerio " : "communigate ") + what;
        Decoded got = (parser->*convert)(FetchedItem{kUid, c.raw});
        ASSERT_FALSE(got.error) << name << ": " << got.error->message;
        calendars.push_back(CalendarOf(got.message));
        names.push_back(name);
        source_of.push_back(k);
      }
    }
  }

  const std::vector<std::string> found = Read(calendars);
  ASSERT_EQ(found.size(), calendars.size());
  for (size_t k = 0; k < cases.size(); ++k) {
    for (const std::string& line : cases[k].found) {
      EXPECT_NE(found[k].find("\n" + line + "\n"), std::string::npos) << cases[k].name << ": " << line << "\n"
                                                                      << found[k];
    }
  }
  for (size_t i = 0; i < names.size(); ++i) {
    const size_t converted = cases.size() + i;
    EXPECT_EQ(found[converted], found[source_of[i]]) << names[i] << "\n" << calendars[converted];
  }
}

}  // namespace
}  // namespace kvr::parsers
