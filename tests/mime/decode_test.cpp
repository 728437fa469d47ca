/*
 * Feeds hand-written items to DecodeResponse and checks both outcomes: an error together with the
 * fields read up to that point, or a complete message with its hash. The failure table covers the
 * stages in which decoding can stop, from empty input to a part that can't be decoded. The
 * remaining tests pin down header folding, dates, the repair of a missing closing delimiter, the
 * exact bytes of each part, and the stability of a message that is serialised and decoded again.
 * Log lines are part of the expected result where a RecordingLog is passed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime/decode.h"

using namespace std::string_literals;

namespace kvr::mime {
namespace {

// Test inputs are written with LF; most items use CR LF on the wire.
std::string Crlf(std::string_view s) {
  // Puts a CR before each LF without looking at what precedes it, so text that already has CR LF
  // would end up with CR CR LF. Inputs with such line ends, or with a NUL that would cut a literal
  // short, are therefore appended outside the call.
  std::string out;
  for (char c : s) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// Stores copies of the lines, because a string_view doesn't keep the text it points to alive after
// the call.
struct RecordingLog : DecodeLog {
  std::vector<std::string> traces;
  std::vector<std::string> errors;
  void Trace(std::string_view line) override { traces.emplace_back(line); }
  void Error(std::string_view line) override { errors.emplace_back(line); }
};

// Ends with CR LF and has no closing delimiter. Tests depend on both: they cut off the last two
// bytes, or append a closing line that has to start on a line of its own.
const std::string kTwoParts = Crlf(
    "Subject: two parts\n"
    "Content-Type: multipart/mixed; boundary=B\n"
    "\n"
    "--B\n"
    "Content-Type: text/plain\n"
    "\n"
    "one\n"
    "--B\n"
    "Content-Type: text/html\n"
    "\n"
    "<b>two</b>\n");

// The message fields describe what is left after the failure: parts counts those finished before
// it, and boundary stays empty if the content type was never parsed. The number of logged errors
// must match exactly, although only the start of each is compared.
struct FailureCase {
  const char* name;
  std::string in;
  std::uint32_t uid;
  std::string error;  // exact text, or its start when `prefix`
  bool prefix;
  bool header_set;
  std::size_t parts;
  std::string boundary;
  std::vector<std::string> errors_logged;  // start of each error line
};

class DecodeFailureTest : public testing::TestWithParam<FailureCase> {};

// The uid is returned even on failure, while hash and body stay empty, so a partly read message
// carries no hash that could match a complete one.
TEST_P(DecodeFailureTest, ReturnsErrorAndFieldsSoFar) {
  const FailureCase& c = GetParam();
  RecordingLog log;
  Decoded d = DecodeResponse(c.in, c.uid, log);
  ASSERT_TRUE(d.error.has_value()) << d.message;
  if (c.prefix) {
    EXPECT_TRUE(d.error->message.starts_with(c.error)) << d.error->message;
  } else {
    EXPECT_EQ(d.error->message, c.error);
  }
  EXPECT_EQ(d.message.uid, c.uid);
  EXPECT_EQ(!d.message.header.empty(), c.header_set) << d.message;
  EXPECT_EQ(d.message.parts.size(), c.parts) << d.message;
  EXPECT_EQ(d.message.boundary, c.boundary);
  EXPECT_EQ(d.message.hash, "");
  EXPECT_EQ(d.message.body, "");
  // This has to stop the test on a mismatch, because the loop uses one index for both vectors.
  ASSERT_EQ(log.errors.size(), c.errors_logged.size()) << testing::PrintToString(log.errors);
  for (std::size_t i = 0; i < log.errors.size(); ++i) {
    EXPECT_TRUE(log.errors[i].starts_with(c.errors_logged[i])) << log.errors[i];
  }
}

// The rows show how far decoding got. HeaderOnly lacks the blank line that ends a header, so not
// even its Subject is kept, whereas InvalidUID keeps the header because the uid is checked after
// reading it. In BadQuotedPrintablePart the first part is complete and the second fails on byte
// 0xff, which leaves one part.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeFailureTest,
    testing::Values(
        FailureCase{"ZeroLength", "", 7, "Invalid message body (zero length)", false, false, 0, "", {}},
        FailureCase{"HeaderOnly",
                    Crlf("Subject: x\nContent-Type: text/plain\n"),
                    7,
                    "malformed MIME header",
                    true,
                    false,
                    0,
                    "",
                    {}},
        FailureCase{
            "NoHeaders", Crlf("\nbody\n"), 7, "Invalid message - no headers.", false, false, 0, "", {}},
        FailureCase{"InvalidUID",
                    Crlf("Subject: x\nContent-Type: text/plain\n\nbody"),
                    0,
                    "Invalid UID",
                    false,
                    true,
                    0,
                    "",
                    {}},
        FailureCase{"NoContentType",
                    Crlf("Subject: x\n\nbody"),
                    7,
                    "mime: no media type",
                    false,
                    true,
                    0,
                    "",
                    {"Failed to parse the content type: mime: no media type"}},
        FailureCase{"BadContentType",
                    Crlf("Content-Type: text/plain; a=1; a=2\n\nbody"),
                    7,
                    "mime: duplicate parameter name",
                    false,
                    true,
                    0,
                    "",
                    {"Failed to parse the content type: mime: duplicate parameter name"}},
        // The appended closing delimiter lands on the last content line.
        FailureCase{"MissingClosingNoLineBreak",
                    kTwoParts.substr(0, kTwoParts.size() - 2),
                    7,
                    "multipart: unexpected end of data in a part",
                    false,
                    true,
                    1,
                    "B",
                    {"Failed to read mime part {Header: {Content-Type: [\"text/html\"]}"}},
        // "--B--" without a line break counts as missing: "--B----B--" is no delimiter line.
        FailureCase{"ClosingWithoutLineBreak",
                    kTwoParts + "--B--",
                    7,
                    "multipart: expected a delimiter line",
                    true,
                    true,
                    2,
                    "B",
                    {"Error parsing the MIME parts: multipart: expected a delimiter line, got "
                     "\"--B----B--\\r\\n\",  / , EOF"}},
        FailureCase{"JunkAfterDelimiter",
                    kTwoParts + "--B junk\r\n--B--\r\n",
                    7,
                    "multipart: expected a delimiter line",
                    true,
                    true,
                    2,
                    "B",
                    {"Error parsing the MIME parts: multipart: expected a delimiter line"}},
        FailureCase{"BadPartHeader",
                    Crlf("Content-Type: multipart/mixed; boundary=B\n\n--B\nno colon here\n\nx\n--B--\n"),
                    7,
                    "malformed MIME header line",
                    true,
                    true,
                    0,
                    "B",
                    {"Error parsing the MIME parts: malformed MIME header line"}},
        FailureCase{
            "NoDelimiterBeforeEnd",
            Crlf("Content-Type: multipart/mixed; boundary=B\n\n--C\n\nx\n--B--"),
            7,
            "multipart: data ends before the first delimiter line",
            false,
            true,
            0,
            "B",
            {"Error parsing the MIME parts: multipart: data ends before the first delimiter line,  / , EOF"}},
        FailureCase{
            "BadQuotedPrintablePart",
            Crlf("Content-Type: multipart/mixed; boundary=B\n\n--B\n\nfine\n--B\n"
                 "Content-Transfer-Encoding: QUOTED-PRINTABLE\n\nraw \xff byte\n--B--\n"),
            7,
            "quoted-printable: invalid unescaped byte 0xff",
            true,
            true,
            1,
            "B",
            {"Failed to read mime part {Header: {}, Body: 4 bytes}. Current respMessage: Message{UID: 7"}}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// This item has two faults, a uid of 0 and no content type. The uid error is the one returned, so
// that check comes first, and the date has been parsed before it.
TEST(DecodeResponseTest, FailureKeepsDate) {
  Decoded d = DecodeResponse(Crlf("Date: 6 Mar 2024 14:05:07 +0000\n\nbody"), 0);
  ASSERT_TRUE(d.error.has_value());
  EXPECT_EQ(d.error->message, "Invalid UID");
  EXPECT_EQ(d.message.date.InternalDate(), "06-Mar-2024 14:05:07 +0000");
}

TEST(DecodeResponseTest, SinglePart) {
  // The s suffix keeps the bytes after the NUL, which a plain char pointer would lose. The blank
  // line inside the body checks that only the first one separates header from content.
  std::string body = "BEGIN:VCARD\r\nFN:x\r\nEND:VCARD\r\n\r\n\0tail"s;
  std::string in = Crlf(
                       "Date: Wed, 6 Mar 2024 14:05:07 -0500\n"
                       "subject: a folded\n"
                       "   subject\n"
                       "Received: one\n"
                       "Received: two\n"
                       "Content-Type: text/x-vcard; charset=utf-8\n"
                       "Content-Transfer-Encoding: quoted-printable\n"
                       "\n") +
                   body;
  RecordingLog log;
  Decoded d = DecodeResponse(in, 42, log);
  ASSERT_FALSE(d.error.has_value()) << d.error->message;
  const Message& m = d.message;
  EXPECT_EQ(m.uid, 42u);
  EXPECT_EQ(m.body, body);  // no transfer decoding for a single part
  EXPECT_FALSE(m.IsMultipart());
  // The folded line is joined with a single space in place of the line break and the three spaces,
  // and the name written as "subject" is found as "Subject".
  EXPECT_EQ(m.header.Get("Subject"), "a folded subject");
  EXPECT_EQ(*m.header.Values("Received"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(m.date.InternalDate(), "06-Mar-2024 14:05:07 -0500");
  EXPECT_EQ(m.hash, m.CalculateHash().value());
  EXPECT_EQ(m.hash.size(), 32u);
  EXPECT_TRUE(log.traces.empty());
  EXPECT_TRUE(log.errors.empty());
  std::string out = m.GetMessage();
  // The leading CR LF proves that the field starts a line, with its name now capitalised and its
  // value on one line.
  EXPECT_NE(out.find("\r\nSubject: a folded subject\r\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\n" + body));
}

TEST(DecodeResponseTest, MissingOrBadDateLeavesZeroTime) {
  // A missing date, an unreadable one and a day that doesn't exist are treated alike: no error,
  // and 31 February isn't moved on into March.
  for (std::string date : {"", "Date: not a date\n", "Date: 31 Feb 2024 10:00:00 +0000\n"}) {
    Decoded d = DecodeResponse(Crlf(date + "Content-Type: text/plain\n\nx"), 1);
    ASSERT_FALSE(d.error.has_value()) << date;
    EXPECT_TRUE(d.message.date.IsZero()) << date;
  }
}

TEST(DecodeResponseTest, RepairsMissingClosingDelimiterAfterLineBreak) {
  RecordingLog log;
  // The input ends in a line break, so the closing delimiter added by the decoder stands on its
  // own line and can be recognised. The repair is logged as a trace and not as an error, and the
  // line break before the delimiter doesn't become part of the last body.
  Decoded d = DecodeResponse(kTwoParts, 7, log);
  ASSERT_FALSE(d.error.has_value()) << d.error->message;
  EXPECT_EQ(log.traces, std::vector<std::string>{"UID: 7 is missing the correct end MIME boundary"});
  EXPECT_TRUE(log.errors.empty());
  ASSERT_EQ(d.message.parts.size(), 2u);
  EXPECT_EQ(d.message.parts[0].body, "one");
  EXPECT_EQ(d.message.parts[1].body, "<b>two</b>");

  // The same item with its closing delimiter decodes alike, without the log.
  RecordingLog quiet;
  Decoded whole = DecodeResponse(kTwoParts + "--B--\r\n", 7, quiet);
  ASSERT_FALSE(whole.error.has_value());
  EXPECT_TRUE(quiet.traces.empty());
  EXPECT_EQ(whole.message, d.message);
}

TEST(DecodeResponseTest, MultipartReading) {
  // Preamble, LF and CR LF line ends mixed, delimiter lines with trailing
  // white space, an empty part, a part whose content ends in a line break,
  // and an epilogue.
  std::string in =
      "Content-Type: Multipart/Alternative; BOUNDARY=\"b 1\"\r\n"
      "Subject: s\r\n"
      "\r\n"
      "preamble --b 1 not at line start\r\n"
      "--b 1x is no delimiter\n"
      "--b 1 \t\r\n"
      "Content-Type: text/plain\r\n"
      "content-transfer-encoding: Quoted-Printable\r\n"
      "X-Two: 1\r\n"
      "X-Two: 2\r\n"
      "\r\n"
      "caf=C3=A9 soft=\r\nbreak =3D\r\n"
      "\r\n"
      "--b 1\n"
      "Content-Type: image/png\n"
      "Content-Transfer-Encoding: base64\n"
      "\n"
      "iVBORw0K\n"
      "--b 1x inside\n"
      "--b 1\r\n"
      "\r\n"
      "--b 1\r\n"
      "X-Empty-Header: \r\n"
      "\r\n"
      "last\r"
      "\r\n--b 1--\r\n"
      "epilogue\r\n--b 1\r\n";
  RecordingLog log;
  Decoded d = DecodeResponse(in, 3, log);
  ASSERT_FALSE(d.error.has_value()) << d.error->message;
  EXPECT_TRUE(log.traces.empty());
  const Message& m = d.message;
  EXPECT_EQ(m.boundary, "b 1");
  EXPECT_EQ(m.body, "");
  ASSERT_EQ(m.parts.size(), 4u) << m;

  // =C3=A9 becomes the two bytes of one UTF-8 letter, the soft break joins "soft" and "break", and
  // =3D becomes "=". Of the two line breaks that follow, the second belongs to the delimiter, so
  // one remains.
  EXPECT_EQ(m.parts[0].body, "caf\xc3\xa9 softbreak =\r\n");
  EXPECT_FALSE(m.parts[0].header.Has("Content-Transfer-Encoding"));
  EXPECT_EQ(*m.parts[0].header.Values("X-Two"), (std::vector<std::string>{"1", "2"}));

  // Base64 is left encoded and keeps its field. "--b 1x" doesn't end the part, since the boundary
  // must be followed by white space, a line end or the closing dashes.
  EXPECT_EQ(m.parts[1].body, "iVBORw0K\n--b 1x inside");
  EXPECT_EQ(m.parts[1].header.Get("Content-Transfer-Encoding"), "base64");

  EXPECT_TRUE(m.parts[2].header.empty());
  EXPECT_EQ(m.parts[2].body, "");
  // Just the CR LF directly before the delimiter is removed; the lone CR ahead of it is content.
  EXPECT_EQ(m.parts[3].body, "last\r");

  // The hash covers the re-serialised parts only.
  EXPECT_EQ(m.hash, m.CalculateHash().value());
  std::string body = m.GetBody();
  // Parts are written with a bare delimiter line, without the trailing blanks of the input, and
  // the transfer encoding field is gone because the body is now decoded.
  EXPECT_TRUE(body.starts_with("--b 1\r\nContent-Type: text/plain\r\nX-Two: 1\r\nX-Two: 2\r\n\r\ncaf"))
      << body;
  EXPECT_EQ(body.find("preamble"), std::string::npos);
  EXPECT_EQ(body.find("epilogue"), std::string::npos);

  // Top-level header and preamble take no part in the hash.
  std::string other = in;
  // 10 is the length of "Subject: s", so the whole field is replaced and its line break stays.
  other.replace(other.find("Subject: s"), 10, "Subject: other");
  other.replace(other.find("preamble"), 8, "PREAMBLE");
  Decoded d2 = DecodeResponse(other, 3, log);
  ASSERT_FALSE(d2.error.has_value());
  EXPECT_EQ(d2.message.hash, m.hash);
}

// The blank line ends the first part's header and is followed at once by the next delimiter, so
// there is no further line break to strip. The part must still be counted, with an empty body.
TEST(DecodeResponseTest, EmptyPartRightAfterDelimiter) {
  Decoded d =
      DecodeResponse(Crlf("Content-Type: multipart/mixed; boundary=B\n\n--B\n\n--B\n\nx\n--B--\n"), 1);
  ASSERT_FALSE(d.error.has_value()) << d.error->message;
  ASSERT_EQ(d.message.parts.size(), 2u);
  EXPECT_EQ(d.message.parts[0].body, "");
  EXPECT_EQ(d.message.parts[1].body, "x");
}

TEST(DecodeResponseTest, ReDecodingSerialisedItemIsStable) {
  Decoded first = DecodeResponse(kTwoParts + "--B--\r\n", 9);
  ASSERT_FALSE(first.error.has_value());
  // Serialising may change the layout of the original input, so the comparison starts from the
  // first output: decoding that must give an equal message, and writing it again the same bytes.
  std::string bytes = first.message.GetMessage();
  Decoded second = DecodeResponse(bytes, 9);
  ASSERT_FALSE(second.error.has_value()) << second.error->message;
  EXPECT_EQ(second.message, first.message);
  EXPECT_EQ(second.message.GetMessage(), bytes);
}

}  // namespace
}  // namespace kvr::mime
