/*
 * Checks the writer at three levels: the text of a single line, the order and choice of lines in a
 * card, and how write errors reach the caller. Cards are built by hand and compared with exact
 * output, down to the line ends. The last test puts the decoder on both sides of the writer to
 * show that the model survives even where the text changes.
 */
#include "vcard/encoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vcard/decoder.h"

namespace kvr::vcard {
namespace {

// The parameters are set even when the given Params is empty, so a case can tell an empty set from
// the absent one that NewField leaves.
FieldPtr WithParams(std::string value, Params params, std::string group = "") {
  FieldPtr f = NewField(std::move(value));
  f->params = std::move(params);
  f->group = std::move(group);
  return f;
}

TEST(VCardFormatLine, EscapesAndParameterCommaRule) {
  struct Case {
    std::string name;
    FieldPtr field;
    std::string line;
  };
  // In values a backslash is doubled and LF becomes \n, while commas, semicolons and CR pass
  // unchanged. In parameters a leading empty value gets no comma, so {"", "a"} gives "P=a", but
  // later ones do: {"a", ""} gives "P=a,". A parameter with no values still writes "P=".
  const Case cases[] = {
      {"NOTE", NewField("a,b\nc"), "NOTE:a,b\\nc"},
      {"NOTE", NewField("a\\;b\\Nc;d:e\r"), "NOTE:a\\\\;b\\\\Nc;d:e\r"},
      {"TEL", WithParams("1", Params{{"TYPE", {"WORK", "VOICE"}}}, "item1"), "item1.TEL;TYPE=WORK,VOICE:1"},
      {"X", WithParams("v", Params{{"P", {"", "a"}}}), "X;P=a:v"},
      {"X", WithParams("v", Params{{"P", {"a", "", "b"}}}), "X;P=a,,b:v"},
      {"X", WithParams("v", Params{{"P", {"a", ""}}}), "X;P=a,:v"},
      {"X", WithParams("v", Params{{"P", {}}}), "X;P=:v"},
      {"X", WithParams("v", Params{{"P", {"a\\b\nc"}}}), "X;P=a\\\\b\\nc:v"},
      {"X", WithParams("v", Params{}), "X:v"},
      {"X", NewField(""), "X:"},
  };
  for (const Case& c : cases) {
    std::string out;
    FormatLine(out, c.name, *c.field);
    EXPECT_EQ(out, c.line);
  }
}

TEST(VCardEncoder, WritesVersionFirstAndOnlyItsFirstField) {
  Card card;
  card.AddValue("FN", "Ada");
  card.AddValue("VERSION", "3.0");
  card.AddValue("VERSION", "4.0");
  card.AddValue("version", "9.9");
  card.AddValue("Version", "9.8");
  card.AddValue("ADR", ";;Main St 1;Town");
  card.AddValue("ADR", "second");
  std::string out = EncodeToString(card);
  // The second VERSION and both other spellings of the name are dropped. The remaining names come
  // out sorted, ADR before FN although FN was added first, while the two ADR fields keep the order
  // they were added in.
  EXPECT_EQ(out,
            "BEGIN:VCARD\r\nVERSION:3.0\r\nADR:;;Main St 1;Town\r\nADR:second\r\nFN:Ada\r\n"
            "END:VCARD\r\n");
}

TEST(VCardEncoder, CardWithoutVersionWritesNoVersionLine) {
  Card card;
  card.AddValue("FN", "x");
  EXPECT_EQ(EncodeToString(card), "BEGIN:VCARD\r\nFN:x\r\nEND:VCARD\r\n");
}

TEST(VCardEncoder, ReturnsFirstWriteErrorAndStops) {
  Card card;
  card.AddValue("VERSION", "3.0");
  card.AddValue("FN", "a");
  card.AddValue("NOTE", "b");
  // The card has five output lines, from BEGIN to END. Each round fails a later write, and Encode
  // must make at least five for the last round to fail at all.
  for (int fail_at = 0; fail_at < 5; ++fail_at) {
    std::vector<std::string> written;
    int calls = 0;
    Encoder enc([&](std::string_view bytes) -> Result<void> {
      // The counter also counts the failing call, hence fail_at + 1 below, whereas written holds
      // only the chunks accepted before it.
      if (calls++ == fail_at) return Fail("disk full #" + std::to_string(fail_at));
      written.emplace_back(bytes);
      return {};
    });
    Result<void> r = enc.Encode(card);
    ASSERT_FALSE(r.has_value()) << fail_at;
    EXPECT_EQ(r.error().message, "disk full #" + std::to_string(fail_at));
    EXPECT_EQ(calls, fail_at + 1) << "no write after the failed one";
    EXPECT_EQ(written.size(), static_cast<size_t>(fail_at));
  }
}

TEST(VCardEncoder, RoundTripThroughDecoder) {
  std::string text =
      "BEGIN:VCARD\r\n"
      "VERSION:3.0\r\n"
      "item1.EMAIL;TYPE=INTERNET,pref:a@b.c\r\n"
      "N:Doe;John;;Dr.;\r\n"
      "NOTE:line1\\nline2\\\\ \\; keep\r\n"
      "X-Q;P=\"x,y\";Z=\"\\\\\":v\r\n"
      "END:VCARD\r\n";
  Decoder d(text);
  Result<Card> card = d.Decode();
  ASSERT_TRUE(card.has_value()) << card.error();
  std::string out = EncodeToString(*card);
  // Two lines differ from the input. "\;" is not an escape, so its backslash is kept as data and
  // doubled on writing. The quoted "x,y" was split into two values, which are written without
  // quotes.
  EXPECT_EQ(out,
            "BEGIN:VCARD\r\n"
            "VERSION:3.0\r\n"
            "item1.EMAIL;TYPE=INTERNET,pref:a@b.c\r\n"
            "N:Doe;John;;Dr.;\r\n"
            "NOTE:line1\\nline2\\\\ \\\\; keep\r\n"
            "X-Q;P=x,y;Z=\\\\:v\r\n"
            "END:VCARD\r\n");
  // What the writer emits reads back to the same model.
  Decoder again(out);
  Result<Card> card2 = again.Decode();
  ASSERT_TRUE(card2.has_value()) << card2.error();
  EXPECT_EQ(*card, *card2);
  // Equality is deep: a changed field makes the cards differ.
  card2->Get("N")->value = "Doe;Jane;;Dr.;";
  EXPECT_NE(*card, *card2);
}

}  // namespace
}  // namespace kvr::vcard
