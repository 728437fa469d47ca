/*
 * Runs tables of accepted and rejected input through ReadHeader, ParseMediaType and ParseDate.
 * Each row holds the input, whether it must parse, and the expected result; rows that must fail
 * are checked first and leave the loop or test before the result is read. ReadHeader has one named
 * test per row, while the other two loop over their rows inside a single test and put the input
 * into the failure text.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "mime/mime.h"

using namespace std::string_literals;

namespace kvr::mime {
namespace {

using Fields = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Copies the map into nested vectors, whose comparison also covers the order of names, which
// HeaderMap's own equality ignores.
Fields AsFields(const HeaderMap& h) {
  Fields out;
  for (const auto& f : h) out.emplace_back(f.name, f.values);
  return out;
}

struct HeaderCase {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits or underscores.
  const char* name;
  std::string in;
  bool ok;
  Fields fields;      // when ok
  std::string body;   // what follows the header, when ok
  std::string error;  // start of the error text, when not ok
};

class ReadHeaderTest : public testing::TestWithParam<HeaderCase> {};

TEST_P(ReadHeaderTest, Parses) {
  const HeaderCase& c = GetParam();
  auto got = ReadHeader(c.in);
  if (!c.ok) {
    ASSERT_FALSE(got.has_value()) << got->header;
    // Only the start of the message is compared, so a row may leave out any detail that follows
    // it.
    EXPECT_TRUE(got.error().message.starts_with(c.error)) << got.error();
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(AsFields(got->header), c.fields);
  // body_offset counts from the start of the input, so the body is simply the rest of the original
  // bytes, including any NUL.
  EXPECT_EQ(c.in.substr(got->body_offset), c.body);
}

// Folded lines are trimmed and joined with one space each. In BlankContinuation the blank line
// adds an empty piece, so "x", "" and "y" become "x  y" with two spaces. A field with an empty
// name is dropped together with its continuation lines. The header must end with an empty line:
// input that runs out before one is an error, even if all its fields are well formed.
// BodyKeepsBytes needs the s suffix, since a plain literal would end at its NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadHeaderTest,
    testing::Values(
        HeaderCase{"CrLf",
                   "Subject: x\r\ncontent-type: text/plain\r\n\r\nbody\r\n",
                   true,
                   {{"Subject", {"x"}}, {"Content-Type", {"text/plain"}}},
                   "body\r\n",
                   ""},
        HeaderCase{"Lf", "Subject: x\n\nbody", true, {{"Subject", {"x"}}}, "body", ""},
        HeaderCase{"Folded",
                   "Subject:  a long\r\n \t subject  \r\n\tline\r\nX: y\r\n\r\n",
                   true,
                   {{"Subject", {"a long subject line"}}, {"X", {"y"}}},
                   "",
                   ""},
        HeaderCase{"BlankContinuation", "A: x\r\n \r\n  y\r\n\r\n", true, {{"A", {"x  y"}}}, "", ""},
        HeaderCase{"TrimsValueAndName", "Name  :\t value \t\r\n\r\n", true, {{"Name", {"value"}}}, "", ""},
        HeaderCase{"EmptyValue", "X-Empty:\r\n\r\n", true, {{"X-Empty", {""}}}, "", ""},
        HeaderCase{
            "Repeated", "Received: 1\r\nreceived: 2\r\n\r\n", true, {{"Received", {"1", "2"}}}, "", ""},
        HeaderCase{"EmptyNameSkipped", ": nothing\r\n more\r\nA: b\r\n\r\n", true, {{"A", {"b"}}}, "", ""},
        HeaderCase{"ColonInValue",
                   "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\n",
                   true,
                   {{"Date", {"Mon, 1 Jan 2024 10:00:00 +0000"}}},
                   "",
                   ""},
        HeaderCase{"NonTokenNameKept", "Odd Name: v\r\n\r\n", true, {{"Odd Name", {"v"}}}, "", ""},
        HeaderCase{"NoFields", "\r\nbody", true, {}, "body", ""},
        HeaderCase{"BodyKeepsBytes", "A: b\r\n\r\n\r\n\0x\r"s, true, {{"A", {"b"}}}, "\r\n\0x\r"s, ""},
        HeaderCase{"NoColon", "Subject x\r\n\r\n", false, {}, "", "malformed MIME header line"},
        HeaderCase{
            "InitialWhiteSpace", " Subject: x\r\n\r\n", false, {}, "", "malformed MIME header initial line"},
        HeaderCase{"NoEmptyLine", "Subject: x\r\nFrom: y\r\n", false, {}, "", "malformed MIME header"},
        HeaderCase{"NoLineEnd", "Subject: x", false, {}, "", "malformed MIME header"},
        HeaderCase{"Empty", "", false, {}, "", "malformed MIME header"}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

// The type and parameter names are expected in lower case whatever the input used; parameter
// values keep their case and lose only quotes and backslash escapes.
struct MediaCase {
  std::string in;
  bool ok;
  std::string type;
  std::map<std::string, std::string> params;
};

TEST(ParseMediaTypeTest, Cases) {
  // White space is allowed around the type, the semicolons and the equals sign. One trailing
  // semicolon is accepted, but an empty parameter between two is not. A type without a slash
  // passes, while a slash with nothing behind it fails. An empty value needs quotes: name="" is
  // valid, charset= is not. Duplicates are found after lower-casing, so a=1; A=1 is rejected even
  // though both values agree.
  for (const MediaCase& c : std::vector<MediaCase>{
           {"text/plain", true, "text/plain", {}},
           {"Multipart/Alternative; BOUNDARY=abc", true, "multipart/alternative", {{"boundary", "abc"}}},
           {"multipart/mixed;\tboundary=\"===zykora=1=zykora===\"",
            true,
            "multipart/mixed",
            {{"boundary", "===zykora=1=zykora==="}}},
           {"text/plain; charset=\"utf-8\"; format=flowed",
            true,
            "text/plain",
            {{"charset", "utf-8"}, {"format", "flowed"}}},
           {"text/plain; name=\"a \\\"b\\\" c\"", true, "text/plain", {{"name", "a \"b\" c"}}},
           {"text/plain; name=\"\"", true, "text/plain", {{"name", ""}}},
           {" text/plain ; charset = utf-8 ", true, "text/plain", {{"charset", "utf-8"}}},
           {"text/plain;", true, "text/plain", {}},
           {"text/plain; charset=utf-8 ;", true, "text/plain", {{"charset", "utf-8"}}},
           {"text", true, "text", {}},
           {"", false, "", {}},
           {"   ", false, "", {}},
           {"; charset=utf-8", false, "", {}},
           {"text/", false, "", {}},
           {"text/plain extra", false, "", {}},
           {"text plain", false, "", {}},
           {"text/plain; charset", false, "", {}},
           {"text/plain; charset=", false, "", {}},
           {"text/plain; a=1 b=2", false, "", {}},
           {"text/plain; name=\"open", false, "", {}},
           {"text/plain;; a=1", false, "", {}},
           {"text/plain; a=1; A=1", false, "", {}},
       }) {
    auto got = ParseMediaType(c.in);
    if (!c.ok) {
      // The conditional keeps the message from reading a type out of a failed result.
      EXPECT_FALSE(got.has_value()) << c.in << " gave " << (got ? got->type : "");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error();
    EXPECT_EQ(got->type, c.type) << c.in;
    EXPECT_EQ(got->params, c.params) << c.in;
  }
}

// Compares whole messages, so rewording one breaks this test. Calling error() directly requires
// that each of these inputs fails to parse.
TEST(ParseMediaTypeTest, ErrorTexts) {
  EXPECT_EQ(ParseMediaType("").error().message, "mime: no media type");
  EXPECT_EQ(ParseMediaType("text/").error().message, "mime: expected token after slash");
  EXPECT_EQ(ParseMediaType("text/plain; a=1; a=2").error().message, "mime: duplicate parameter name");
  EXPECT_EQ(ParseMediaType("text/plain; a").error().message, "mime: invalid media parameter");
}

// utc is the instant after the zone has been applied; offset keeps the zone as written, in seconds
// east of UTC.
struct DateCase {
  std::string in;
  bool ok;
  std::chrono::sys_seconds utc;
  int offset;
};

TEST(ParseDateTest, Cases) {
  using namespace std::chrono;
  // Rows derive their instant by subtracting the zone: -0500 gives t + 5h, and +0130 gives t - 1h
  // - 30min with offset 5400.
  const sys_seconds t = sys_days{2024y / March / 6} + 14h + 5min + 7s;  // as written, before the zone
  // Rows that leave out the seconds expect them to count as zero.
  const sys_seconds no_sec = sys_days{2024y / March / 6} + 14h + 5min;
  // Two-digit years split at 50: 49 means 2049 and 50 means 1950. Weekday, month and zone names
  // match in any case, but a weekday or month must be the three-letter form. EST and PDT carry
  // their offsets, whereas CET is accepted with offset 0. A comment in parentheses may follow the
  // zone if it is closed; other trailing text is an error. Days are checked against the calendar,
  // so 29 February passes for 2024 and fails for 2023.
  for (const DateCase& c : std::vector<DateCase>{
           {"Wed, 06 Mar 2024 14:05:07 +0000", true, t, 0},
           {"06 Mar 2024 14:05:07 +0000", true, t, 0},
           {"Wed, 6 Mar 2024 14:05:07 -0500", true, t + 5h, -5 * 3600},
           {"wed, 6 mar 2024 14:05:07 +0130", true, t - 1h - 30min, 5400},
           {"Wed , 6 Mar 24 14:05 +0000", true, no_sec, 0},
           {"6 Mar 2024 14:05 GMT", true, no_sec, 0},
           {"6 Mar 2024 14:05:07 EST", true, t + 5h, -5 * 3600},
           {"6 Mar 2024 14:05:07 pdt", true, t + 7h, -7 * 3600},
           {"6 Mar 2024 14:05:07 CET", true, t, 0},
           {"6 Mar 2024 14:05:07 -0500 (EST)", true, t + 5h, -5 * 3600},
           {"  Wed,  6  Mar  2024  14:05:07  +0000  (UTC)  ", true, t, 0},
           {"1 Jan 99 00:00:00 +0000", true, sys_days{1999y / January / 1}, 0},
           {"1 Jan 49 00:00:00 +0000", true, sys_days{2049y / January / 1}, 0},
           {"1 Jan 50 00:00:00 +0000", true, sys_days{1950y / January / 1}, 0},
           {"29 Feb 2024 00:00:00 +0000", true, sys_days{2024y / February / 29}, 0},
           {"", false, {}, 0},
           {"garbage", false, {}, 0},
           {"Wed, 06 Mar 2024 14:05:07", false, {}, 0},
           {"Wednesday, 06 Mar 2024 14:05:07 +0000", false, {}, 0},
           {"Xyz, 06 Mar 2024 14:05:07 +0000", false, {}, 0},
           {"06 March 2024 14:05:07 +0000", false, {}, 0},
           {"06 Mar 202 14:05:07 +0000", false, {}, 0},
           {"29 Feb 2023 00:00:00 +0000", false, {}, 0},
           {"31 Apr 2024 00:00:00 +0000", false, {}, 0},
           {"06 Mar 2024 24:00:00 +0000", false, {}, 0},
           {"06 Mar 2024 14:60:00 +0000", false, {}, 0},
           {"06 Mar 2024 14:05:07 +000", false, {}, 0},
           {"06 Mar 2024 14:05:07 +0000 trailing", false, {}, 0},
           {"06 Mar 2024 14:05:07 +0000 (open", false, {}, 0},
           {"2024-03-06T14:05:07Z", false, {}, 0},
       }) {
    auto got = ParseDate(c.in);
    if (!c.ok) {
      EXPECT_FALSE(got.has_value()) << c.in << " gave " << *got;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.in;
    // Both fields are compared because the same instant can be written with different zones.
    EXPECT_EQ(got->utc, c.utc) << c.in;
    EXPECT_EQ(got->offset, c.offset) << c.in;
  }
}

}  // namespace
}  // namespace kvr::mime
