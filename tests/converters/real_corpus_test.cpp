// Real vCard and iCalendar exports (tests/data/converters/real), wrapped in
// the MIME forms each source server stores, through every conversion that
// takes them. Each must end as an item or as one of the conversion's own
// errors, and what it produces must read again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parsers/communigate.h"
#include "parsers/kerio.h"
#include "parsers/vcard_steps.h"
#include "support.h"
#include "tools/tools.h"
#include "vcalendar/vcalendar.h"

namespace kvr::parsers {

using mime::Decoded;
using mime::DecodeResponse;
using mime::Message;
namespace {

// Every result must carry this number back, a failed one included.
constexpr std::uint32_t kUid = 9;

// What a server holding the item would serve: CR LF line ends.
std::string Crlf(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

// The head stops before Content-Type and the blank line that ends a header; each form below adds
// both.
const std::string kHead = "Subject: Real export\r\nDate: Mon, 06 Jan 2020 08:00:00 +0100\r\n";

// One message as a server would store it, with the name of its form for failure texts.
struct Wrapped {
  std::string form;
  std::string raw;
};

// The same card goes in as a whole body, as a distribution list, and as a part of two multipart
// messages. The CR LF before each closing boundary is needed because a boundary must start a line
// and the card may end without a line break. QUJD is Base64 for ABC, a stand-alone attachment
// beside the card.
std::vector<Wrapped> CardForms(const std::string& card) {
  return {
      {"single text/x-vcard", kHead + "Content-Type: text/x-vcard; charset=utf-8\r\n\r\n" + card},
      {"distribution list", kHead + "Content-Type: text/x-vcard-dl\r\n\r\n" + card},
      {"multipart with picture",
       kHead +
           "Content-Type: multipart/mixed; boundary=\"rb\"\r\n\r\n--rb\r\n"
           "Content-Type: text/vcard\r\n\r\n" +
           card +
           "\r\n--rb\r\nContent-Type: application/octet-stream\r\nContent-Disposition: "
           "attachment\r\nContent-Transfer-Encoding: base64\r\n\r\nQUJD\r\n--rb--\r\n"},
      {"vgroup part", kHead +
                          "Content-Type: multipart/mixed; boundary=\"rg\"\r\n\r\n--rg\r\n"
                          "Content-Type: text/x-vgroup\r\n\r\n" +
                          card + "\r\n--rg--\r\n"},
  };
}

// Forms marked quoted-printable hold text that really is encoded, so decoding them gives the
// calendar back. The invitation puts a plain text part first, so the calendar has to be found
// among the parts and is not simply the first one.
std::vector<Wrapped> CalendarForms(const std::string& calendar) {
  return {
      {"single text/calendar", kHead + "Content-Type: text/calendar; charset=UTF-8\r\n\r\n" + calendar},
      {"single quoted-printable",
       kHead + "Content-Type: text/calendar\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
           tools::AsQuotedPrintable(calendar)},
      {"multipart invitation", kHead +
                                   "Content-Type: multipart/alternative; boundary=\"rc\"\r\n\r\n--rc\r\n"
                                   "Content-Type: text/plain\r\n\r\nInvitation\r\n--rc\r\n"
                                   "Content-Type: text/calendar; method=\"REQUEST\"\r\n"
                                   "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
                                   tools::AsQuotedPrintable(calendar) + "\r\n--rc--\r\n"},
  };
}

// The whole message must match, down to the blank at the end of the last entry; a new or reworded
// error fails the test until it is listed here.
bool Allowed(const std::string& error) {
  static const std::vector<std::string> kErrors = {
      "EOF",
      "vcard: no BEGIN field found",
      "vcard: invalid BEGIN value",
      "vcard: invalid END value",
      "vcard: no END field found",
      "Invalid VCalendar string",
      "No text/calendar MIME parts found in multipart message",
      "Unable to decode QP though the part header says it's encoded. ",
  };
  return std::find(kErrors.begin(), kErrors.end(), error) != kErrors.end();
}

// Parts the conversion passed through unchanged are not its output. Only the
// Kerio event conversion writes quoted-printable bodies (`encodes`); the
// others leave an encoded calendar in its encoded form.
void ExpectReadable(const Message& m, const Message& source, bool encodes, const std::string& what) {
  std::vector<const Message*> entities;
  if (m.IsMultipart()) {
    for (size_t i = 0; i < m.parts.size(); ++i) {
      // Parts are compared by position. The size check comes first because a conversion may leave
      // more parts than the source had, and such an added part is then checked as output.
      if (i < source.parts.size() && source.parts[i] == m.parts[i]) continue;
      entities.push_back(&m.parts[i]);
    }
  } else {
    entities.push_back(&m);
  }
  for (const Message* e : entities) {
    std::string body = e->body;
    if (encodes && e->header.Get("Content-Transfer-Encoding") == "quoted-printable") {
      auto plain = tools::DecodeQuotedPrintable(body);
      // A failed ASSERT leaves only this helper, so the caller goes on with its next result.
      ASSERT_TRUE(plain.has_value()) << what;
      body = *plain;
    }
    // The card prefix is tested first because a card would also match the plain "BEGIN:" below. A
    // card only has to decode without an error, while a calendar must come out of a read and write
    // byte for byte the same. Bodies with neither start are not checked.
    if (body.starts_with("BEGIN:VCARD")) {
      auto card = DecodeVCard(body);
      EXPECT_TRUE(card.has_value()) << what << ": " << (card ? "" : card.error().message);
    } else if (body.starts_with("BEGIN:")) {
      EXPECT_EQ(vcalendar::NewVCalendar(body).String(), body) << what;
    }
  }
}

struct RealFile {
  std::string path;
  // Lets the test framework print the path of a failing parameter.
  friend void PrintTo(const RealFile& f, std::ostream* os) { *os << f.path; }
};

// Cards come before calendars and each group is sorted by path, so the order of the tests does not
// depend on how the directory is read.
std::vector<RealFile> Files() {
  std::vector<RealFile> out;
  for (const char* ext : {".vcf", ".ics"}) {
    for (auto& p : test::ListFiles(test::DataDir() + "/real", ext)) out.push_back({p});
  }
  return out;
}

class RealCorpusTest : public ::testing::TestWithParam<RealFile> {};

// One test per export: the file extension picks the MIME forms and the conversions, and each
// result either carries a listed error or goes on to the readability check.
TEST_P(RealCorpusTest, ConvertsOrFailsAsDefined) {
  const std::string text = test::ReadFile(GetParam().path);
  const bool card = GetParam().path.ends_with(".vcf");
  Kerio kerio("real@example.com");
  Communigate communigate("real@example.com");
  size_t converted = 0;
  // The export runs once with its own line ends and once with CR LF throughout.
  for (const std::string& payload : {text, Crlf(text)}) {
    for (const Wrapped& w : card ? CardForms(payload) : CalendarForms(payload)) {
      const FetchedItem item{kUid, w.raw};
      // Decoded apart from the conversions, so that parts they left alone can be recognised by
      // comparison.
      const Decoded source = DecodeResponse(w.raw, kUid);
      std::vector<std::pair<std::string, Decoded>> results;
      if (card) {
        results.emplace_back("kerio contact", kerio.ParseContact(item));
        results.emplace_back("communigate contact", communigate.ParseContact(item));
      } else {
        results.emplace_back("kerio event", kerio.ParseEvent(item));
        results.emplace_back("communigate event", communigate.ParseEvent(item));
        results.emplace_back("kerio task", kerio.ParseTask(item));
        results.emplace_back("communigate task", communigate.ParseTask(item));
      }
      for (auto& [name, got] : results) {
        const std::string what = name + " of " + w.form;
        // Checked before the error is looked at, so failures have to keep the number too.
        EXPECT_EQ(got.message.uid, kUid) << what;
        if (got.error) {
          EXPECT_TRUE(Allowed(got.error->message)) << what << ": " << got.error->message;
        } else {
          ++converted;
          ExpectReadable(got.message, source.message, name == "kerio event", what);
        }
      }
    }
  }
  // Every export has some form in which it converts.
  EXPECT_GT(converted, 0u);
}

INSTANTIATE_TEST_SUITE_P(Exports, RealCorpusTest, ::testing::ValuesIn(Files()),
                         [](const ::testing::TestParamInfo<RealFile>& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // "a-b.ics" becomes "a_b_ics". Two files whose names differ only in
                           // such characters would clash.
                           std::string name = info.param.path.substr(info.param.path.rfind('/') + 1);
                           for (char& ch : name) {
                             // The cast is needed because isalnum is undefined for negative
                             // values, which a plain char can hold for bytes above 127.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace kvr::parsers
