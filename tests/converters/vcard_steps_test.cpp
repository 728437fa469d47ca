// The shared vCard steps: reading (with the one-time 2.1 rewrite), writing,
// birthdays, Base64 and every property rule of both source kinds.
#include "parsers/vcard_steps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "support.h"
#include "vcard/decoder.h"

namespace kvr::parsers {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A failed read is reported and gives an empty card, so the calling test goes on. EXPECT is used
// because ASSERT cannot stand in a function that returns a value.
vcard::Card Read(const std::string& text) {
  auto card = DecodeVCard(text);
  EXPECT_TRUE(card.has_value()) << (card ? "" : card.error().message);
  return card ? *card : vcard::Card();
}

// The marker "<missing>" tells a field that does not exist from one that has no TYPE, which gives
// an empty list. An index past the last field counts as missing too.
std::vector<std::string> TypesOf(const vcard::Card& card, std::string_view name, size_t i) {
  auto it = card.Fields().find(name);
  if (it == card.Fields().end() || i >= it->second.size()) return {"<missing>"};
  const auto& p = it->second[i]->params;
  if (!p || !p->contains("TYPE")) return {};
  return p->at("TYPE");
}

// A fixed time, 2024-01-31 21:59:58.7 UTC, makes the revision predictable. The 700 milliseconds
// show that the fraction is cut off: rounding would give second 59.
const std::chrono::system_clock::time_point kNow = std::chrono::sys_days{std::chrono::year{2024} / 1 / 31} +
                                                   std::chrono::hours{21} + std::chrono::minutes{59} +
                                                   std::chrono::seconds{58} + std::chrono::milliseconds{700};

// Each line in the body must bring its own CR LF, because END:VCARD follows directly.
std::string Card(std::string_view body) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\n" + std::string(body) + "END:VCARD\r\n";
}

// ---- ConvertDate ----

struct DateCase {
  std::string in;
  std::string out;  // equal to `in` when the date must stay as it is
  friend void PrintTo(const DateCase& c, std::ostream* os) { *os << c.in; }
};

class ConvertDateTest : public ::testing::TestWithParam<DateCase> {};

// An equal input and output means the date was not understood, and then a log line must say so.
// The log is searched over the whole process, so the date in the text is what ties the line to
// this case.
TEST_P(ConvertDateTest, NormalisesOrKeeps) {
  const DateCase& c = GetParam();
  EXPECT_EQ(ConvertDate(c.in), c.out);
  if (c.in == c.out) {
    EXPECT_TRUE(test::LogContains("Unparsable date: " + c.in + "; will leave as is in target"));
  }
}

// With dashes, month and day may have one digit, but the year needs four and a third digit is
// refused. Without dashes exactly eight digits are needed. The day must exist in the calendar,
// which is why February 29 passes for 2000 and not for 1900. A time after the date makes the whole
// value stay as it is.
INSTANTIATE_TEST_SUITE_P(Dates, ConvertDateTest,
                         ::testing::Values(DateCase{"19800115", "1980-01-15T00:00:00.000Z"},
                                           DateCase{"1980-1-15", "1980-01-15T00:00:00.000Z"},
                                           DateCase{"1980-01-5", "1980-01-05T00:00:00.000Z"},
                                           DateCase{"1815-12-10", "1815-12-10T00:00:00.000Z"},
                                           DateCase{"2000-02-29", "2000-02-29T00:00:00.000Z"},
                                           DateCase{"19000229", "19000229"},      // not a leap year
                                           DateCase{"1980-02-31", "1980-02-31"},  // no such day
                                           DateCase{"19801301", "19801301"},      // no such month
                                           DateCase{"--01-15", "--01-15"},        // month and day only
                                           DateCase{"1980-001-15", "1980-001-15"},
                                           DateCase{"1980011", "1980011"},
                                           DateCase{"1980-01-15T10:00:00Z", "1980-01-15T10:00:00Z"},
                                           DateCase{"80-1-15", "80-1-15"}));

// ---- Base64 ----

TEST(Base64Test, StandardAlphabetWithPadding) {
  // Three bytes give four characters. One byte left over gives two characters and "==", two give
  // three and "=".
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  EXPECT_EQ(Base64Encode("1980-01-15T00:00:00.000Z"), "MTk4MC0wMS0xNVQwMDowMDowMC4wMDBa");
  // The length is passed because the zero byte would otherwise end the string. FF FE 00 gives
  // "//4A" and 3E 3F gives "Pj8=".
  EXPECT_EQ(Base64Encode(std::string("\xff\xfe\x00\x3e\x3f", 5)), "//4APj8=");
}

// ---- DecodeVCard / EncodeVCard ----

TEST(DecodeVCardTest, ConvertsVersion21Once) {
  // The rewrite does more than change the version: quoted-printable text is decoded, so =C3=BC
  // becomes the two UTF-8 bytes of one letter, and the bare parameters WORK and VOICE become
  // values of TYPE in their order.
  vcard::Card card = Read(
      "BEGIN:VCARD\r\nVERSION:2.1\r\n"
      "N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:M=C3=BCller;J=C3=BCrgen\r\n"
      "TEL;WORK;VOICE:+49 30 1\r\nEND:VCARD\r\n");
  EXPECT_EQ(card.Value("VERSION"), "3.0");
  EXPECT_EQ(card.Value("N"), "M\xC3\xBCller;J\xC3\xBCrgen");
  EXPECT_THAT(TypesOf(card, "TEL", 0), ElementsAre("WORK", "VOICE"));
}

TEST(DecodeVCardTest, GroupedVersionStillTwoAfterRewriteIsReadOnce) {
  // The rewrite compares the tag with its group prefix, so the version stays
  // 2.1; the card must be read as it is, not rewritten without end.
  vcard::Card card = Read("BEGIN:VCARD\r\nitem1.VERSION:2.1\r\nFN:A\r\nEND:VCARD\r\n");
  EXPECT_EQ(card.Value("VERSION"), "2.1");
  EXPECT_EQ(card.Value("FN"), "A");
}

TEST(DecodeVCardTest, DropsBlankPropertyNames) {
  // The blank names here are an empty one, a blank and a tab after a group prefix, and an empty
  // one followed by a parameter.
  const std::string text =
      "BEGIN:VCARD\r\nVERSION:3.0\r\n:orphan\r\nitem1. \t:x\r\n;P=1:y\r\nFN:A\r\nEND:VCARD\r\n";
  auto blank = [](const vcard::Card& card) {
    size_t n = 0;
    for (const auto& [name, fields] : card.Fields()) {
      // The search finds nothing for an empty name as well as for one of blanks and tabs, so both
      // count.
      if (name.find_first_not_of(" \t") == std::string::npos) n += fields.size();
    }
    return n;
  };
  // The reader keeps them; the conversion must not.
  vcard::Decoder raw(text);
  auto read = raw.Decode();
  ASSERT_TRUE(read.has_value());
  // This count proves that the text really holds such names; without it the zero below could come
  // from a reader that never delivered them.
  EXPECT_EQ(blank(*read), 3u);
  vcard::Card card = Read(text);
  EXPECT_EQ(blank(card), 0u);
  EXPECT_EQ(card.Value("FN"), "A");
}

// Text with nothing in it is end of input, while a card that starts and never ends is an error of
// its own. BEGIN must be the first property and its value must be VCARD.
TEST(DecodeVCardTest, ReportsReaderErrors) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF"},
      {"FN:Orphan\r\nBEGIN:VCARD\r\nEND:VCARD\r\n", "vcard: no BEGIN field found"},
      {"BEGIN:VCARD\r\nVERSION:3.0\r\nFN:x\r\n", "vcard: no END field found"},
      {"BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", "vcard: invalid BEGIN value"},
      // The rewritten 2.1 card is read again and keeps the reader's error.
      {"BEGIN:VCARD\r\nVERSION:2.1\r\nEND:VGROUP\r\n", "vcard: invalid END value"},
  };
  for (const Case& c : cases) {
    auto card = DecodeVCard(c.text);
    ASSERT_FALSE(card.has_value()) << c.text;
    EXPECT_EQ(card.error().message, c.error) << c.text;
  }
  // End of input can be recognised without comparing message texts, which tells it from a broken
  // card.
  EXPECT_TRUE(vcard::IsEndOfInput(DecodeVCard("").error()));
}

// The escape before the comma is gone after reading and is not written again, while the line break
// in the note is written as \n so that the property stays on one line.
TEST(EncodeVCardTest, WritesVersionFirstAndEveryLineWithCrlf) {
  vcard::Card card = Read(Card("FN:Ada\r\nNOTE:a\\,b\\nc\r\n"));
  auto text = EncodeVCard(card);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ada\r\nNOTE:a,b\\nc\r\nEND:VCARD\r\n");
}

// ---- property rules ----

TEST(ContactRulesTest, CopiesShareTheSourceFields) {
  // Both kinds take the assistant, manager and ICQ number over; copying TITLE to ROLE is for Kerio
  // alone.
  for (ContactSource source : {ContactSource::kKerio, ContactSource::kCommunigate}) {
    vcard::Card card =
        Read(Card("TITLE:Engineer\r\nX-ASSISTANT:Pat\r\nX-MANAGER:Max\r\nICQ:42\r\nAGENT:old\r\n"));
    ApplyContactRules(card, source, "u", kNow);
    const bool kerio = source == ContactSource::kKerio;
    EXPECT_EQ(card.Value("TITLE"), "Engineer");
    EXPECT_EQ(card.Fields().contains("ROLE"), kerio);
    if (kerio) {
      EXPECT_EQ(card.Get("ROLE"), card.Get("TITLE"));  // the same field
    }
    // The copy replaces what AGENT held: "old" is gone and not kept as a second value.
    EXPECT_EQ(card.Values("AGENT"), std::vector<std::string>{"Pat"});
    EXPECT_EQ(card.Get("AGENT"), card.Get("X-ASSISTANT"));
    EXPECT_EQ(card.Value("X-ZYK_MANAGER"), "Max");
    EXPECT_EQ(card.Value("X-ZYK_ICQ_ID"), "42");
  }
}

// The date is normalised first and encoded after that, so 19800115 and 1980-1-15 end as the same
// Base64. A date that cannot be normalised is encoded as it stands. An ENCODING already present is
// replaced, so x,y does not survive beside B.
TEST(ContactRulesTest, BirthdaysBecomeBase64WithEncodingB) {
  struct Case {
    std::string line;
    std::string value;
  } cases[] = {
      {"BDAY:19800115", Base64Encode("1980-01-15T00:00:00.000Z")},
      {"BDAY:1980-1-15", Base64Encode("1980-01-15T00:00:00.000Z")},
      {"BDAY;ENCODING=x,y:--01-15", Base64Encode("--01-15")},
  };
  for (const Case& c : cases) {
    vcard::Card card = Read(Card(c.line + "\r\n"));
    ApplyContactRules(card, ContactSource::kCommunigate, "u", kNow);
    // Stops here when the field is absent, since the lines below go through it.
    ASSERT_TRUE(card.Get("BDAY")) << c.line;
    EXPECT_EQ(card.Value("BDAY"), c.value) << c.line;
    EXPECT_EQ(card.Get("BDAY")->params->at("ENCODING"), std::vector<std::string>{"B"});
  }
  // An empty birthday is left alone (no parameter added).
  vcard::Card empty = Read(Card("BDAY:\r\n"));
  ApplyContactRules(empty, ContactSource::kKerio, "u", kNow);
  EXPECT_EQ(empty.Value("BDAY"), "");
  EXPECT_FALSE(empty.Get("BDAY")->params.has_value());
}

// For Kerio a semicolon between single quotes becomes a plain semicolon in N, and a backslash with
// t becomes a tab in FN. The same card must pass through the CommuniGate rules with both still in
// place.
TEST(ContactRulesTest, KerioNameFixupsOnly) {
  const std::string text = Card("N:Lovelace';'Ada;;;\r\nFN:Ada\\tLovelace\r\n");
  vcard::Card kerio = Read(text);
  ApplyContactRules(kerio, ContactSource::kKerio, "u", kNow);
  EXPECT_EQ(kerio.Value("N"), "Lovelace;Ada;;;");
  EXPECT_EQ(kerio.Value("FN"), "Ada\tLovelace");
  vcard::Card cgp = Read(text);
  ApplyContactRules(cgp, ContactSource::kCommunigate, "u", kNow);
  EXPECT_EQ(cgp.Value("N"), "Lovelace';'Ada;;;");
  EXPECT_EQ(cgp.Value("FN"), "Ada\\tLovelace");
}

// The markers for tab and line break are real characters by the time the note is encoded. An empty
// note stays empty yet gets ENCODING=B like the others.
TEST(ContactRulesTest, KerioNotesAreAllBase64) {
  vcard::Card card = Read(Card("NOTE:two\\twords\r\nNOTE:\r\nNOTE:line\\nbreak\r\n"));
  ApplyContactRules(card, ContactSource::kKerio, "u", kNow);
  EXPECT_THAT(card.Values("NOTE"), ElementsAre(Base64Encode("two\twords"), "", Base64Encode("line\nbreak")));
  for (const auto& f : card.Fields().at("NOTE")) {
    EXPECT_EQ(f->params->at("ENCODING"), std::vector<std::string>{"B"});
  }
}

// With the marker in the first note, that note is encoded and the others are dropped. Without it
// the notes stay readable, all of them are kept and no parameter is added.
TEST(ContactRulesTest, CommunigateNotesOnlyWithBackslashCapitalN) {
  vcard::Card with = Read(Card("NOTE:first\\Nsecond\\, third\r\nNOTE:dropped\r\n"));
  ApplyContactRules(with, ContactSource::kCommunigate, "u", kNow);
  EXPECT_THAT(with.Values("NOTE"), ElementsAre(Base64Encode("first\nsecond, third")));
  EXPECT_EQ(with.Get("NOTE")->params->at("ENCODING"), std::vector<std::string>{"B"});

  vcard::Card without = Read(Card("NOTE:plain\\ntext\r\nNOTE:kept\r\n"));
  ApplyContactRules(without, ContactSource::kCommunigate, "u", kNow);
  EXPECT_THAT(without.Values("NOTE"), ElementsAre("plain\ntext", "kept"));
  EXPECT_FALSE(without.Get("NOTE")->params.has_value());

  // Only the first note decides.
  vcard::Card second = Read(Card("NOTE:plain\r\nNOTE:has\\Nmark\r\n"));
  ApplyContactRules(second, ContactSource::kCommunigate, "u", kNow);
  EXPECT_THAT(second.Values("NOTE"), ElementsAre("plain", "has\\Nmark"));
}

// The rewrites made in the value itself: every marker, wherever it stands
// (first, last, side by side, alone), and values without one.
TEST(ContactRulesTest, MarkersAreReplacedEverywhereInTheValue) {
  struct Case {
    ContactSource source;
    std::string line;
    std::string name;
    std::string plain;  // the value before Base64, or the value itself (N, FN)
  };
  // Markers side by side give one character each, so "';'a';'';'b';'" becomes ";a;;b;". Letter
  // case counts: \T is left alone in a Kerio note. In the last case the text holds two backslashes
  // before N; they are reduced to one before the marker is looked for, so the result is a line
  // break with no backslash left.
  const Case cases[] = {
      {ContactSource::kKerio, "NOTE:\\ta\\t\\tb\\t\r\n", "NOTE", "\ta\t\tb\t"},
      {ContactSource::kKerio, "NOTE:\\t\r\n", "NOTE", "\t"},
      {ContactSource::kKerio, "NOTE:no marker\\, \\T\r\n", "NOTE", "no marker, \\T"},
      {ContactSource::kKerio, "N:';'a';'';'b';'\r\n", "N", ";a;;b;"},
      {ContactSource::kKerio, "FN:\\tA\\t\\t\r\n", "FN", "\tA\t\t"},
      {ContactSource::kCommunigate, "NOTE:\\Na\\N\\Nb\\N\r\n", "NOTE", "\na\n\nb\n"},
      {ContactSource::kCommunigate, "NOTE:\\N\r\n", "NOTE", "\n"},
      {ContactSource::kCommunigate, "NOTE:a\\\\Nb\r\n", "NOTE", "a\nb"},
  };
  for (const Case& c : cases) {
    vcard::Card card = Read(Card(c.line));
    ApplyContactRules(card, c.source, "u", kNow);
    const std::string want = c.name == "NOTE" ? Base64Encode(c.plain) : c.plain;
    EXPECT_EQ(card.Value(c.name), want) << c.line;
  }
}

// One card for the type rules: the property lines that go in and the types expected on each field,
// in card order.
struct TypeCase {
  std::string name;
  std::string lines;
  // Expected TYPE values per field (see CheckTypes).
  std::vector<std::vector<std::string>> types;
  // Empty when the expected lists leave nothing open.
  std::set<std::string> free;
  friend void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }
};

// A trailing "*" in the expected types stands for exactly one handed-out
// name from `free`, whichever the implementation picked.
void CheckTypes(const vcard::Card& card, std::string_view name, const TypeCase& c) {
  // Only the fields listed in the case are compared; further fields in the card would go
  // unnoticed.
  for (size_t i = 0; i < c.types.size(); ++i) {
    auto got = TypesOf(card, name, i);
    auto want = c.types[i];
    if (!want.empty() && want.back() == "*") {
      // A name that is handed out stands behind the types the field already had, so the last entry
      // is taken off both lists and the rest must match exactly.
      want.pop_back();
      // The size is asserted first because the lines below read and remove the last entry, which
      // an empty list does not have.
      ASSERT_EQ(got.size(), want.size() + 1) << c.name << " field " << i;
      EXPECT_TRUE(c.free.contains(got.back())) << c.name << " got " << got.back();
      got.pop_back();
    }
    EXPECT_EQ(got, want) << c.name << " field " << i;
  }
}

class EmailTypesTest : public ::testing::TestWithParam<TypeCase> {};

// Names already in use are claimed by their fields, and a field without one receives a name still
// free among PREF, WORK and HOME.
TEST_P(EmailTypesTest, ClaimsAndHandsOut) {
  const TypeCase& c = GetParam();
  vcard::Card card = Read(Card(c.lines));
  ApplyContactRules(card, ContactSource::kCommunigate, "u", kNow);
  CheckTypes(card, "EMAIL", c);
}

// A field that claims PREF ends with it as its single type: INTERNET,PREF gives PREF, and a lone
// lower-case pref comes out in capitals. Once PREF is taken, a later PREF in capitals is removed
// and its field keeps WORK, while pref in lower case stays. INTERNET is no claim, so such a field
// still receives a name. When all three names are taken, a fourth address stays without a type.
INSTANTIATE_TEST_SUITE_P(
    Emails, EmailTypesTest,
    ::testing::Values(TypeCase{"home and pref",
                               "EMAIL;TYPE=INTERNET,HOME:a\r\nEMAIL;TYPE=INTERNET,PREF:b\r\n",
                               {{"INTERNET", "HOME"}, {"PREF"}},
                               {}},
                      TypeCase{"untyped gets one", "EMAIL:a\r\n", {{"*"}}, {"PREF", "WORK", "HOME"}},
                      TypeCase{"second pref loses only pref",
                               "EMAIL;TYPE=pref:a\r\nEMAIL;TYPE=PREF,WORK:b\r\n",
                               {{"PREF"}, {"WORK"}},
                               {}},
                      TypeCase{"lower-case pref stays when claimed",
                               "EMAIL;TYPE=PREF:a\r\nEMAIL;TYPE=pref,HOME:b\r\n",
                               {{"PREF"}, {"pref", "HOME"}},
                               {}},
                      TypeCase{"two untyped share the rest",
                               "EMAIL;TYPE=WORK:a\r\nEMAIL:b\r\nEMAIL;TYPE=INTERNET:c\r\n",
                               {{"WORK"}, {"*"}, {"INTERNET", "*"}},
                               {"PREF", "HOME"}},
                      TypeCase{"more untyped than names",
                               "EMAIL;TYPE=PREF:a\r\nEMAIL;TYPE=WORK:b\r\nEMAIL;TYPE=HOME:c\r\nEMAIL:d\r\n",
                               {{"PREF"}, {"WORK"}, {"HOME"}, {}},
                               {}}),
    [](const auto& info) {
      // The case names contain blanks, which a test name may not: "home and pref" becomes
      // "home_and_pref".
      std::string n = info.param.name;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// WORK is claimed, which leaves PREF and HOME for two addresses. Which one gets which is open, so
// the pair is compared as a set; a name given twice would shrink the set and fail.
TEST(ContactRulesTest, SharedUntypedEmailsGetDistinctNames) {
  vcard::Card card = Read(Card("EMAIL;TYPE=WORK:a\r\nEMAIL:b\r\nEMAIL:c\r\n"));
  ApplyContactRules(card, ContactSource::kKerio, "u", kNow);
  auto b = TypesOf(card, "EMAIL", 1);
  auto c = TypesOf(card, "EMAIL", 2);
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_THAT((std::set<std::string>{b[0], c[0]}), UnorderedElementsAre("PREF", "HOME"));
}

// The other parameters are not touched by this rule, and the quotes around the name belong to the
// notation, so the value is read without them.
TEST(ContactRulesTest, KerioDropsCnOfEmailCommunigateKeepsIt) {
  const std::string text = Card("EMAIL;TYPE=HOME;CN=\"Ada L.\":a@x\r\n");
  vcard::Card kerio = Read(text);
  ApplyContactRules(kerio, ContactSource::kKerio, "u", kNow);
  EXPECT_FALSE(kerio.Get("EMAIL")->params->contains("CN"));
  vcard::Card cgp = Read(text);
  ApplyContactRules(cgp, ContactSource::kCommunigate, "u", kNow);
  EXPECT_EQ(cgp.Get("EMAIL")->params->at("CN"), std::vector<std::string>{"Ada L."});
}

class PhoneTypesTest : public ::testing::TestWithParam<TypeCase> {};

// Phones follow the same scheme as the addresses, with CELL, HOME and WORK as the names to claim
// and VOICE added besides.
TEST_P(PhoneTypesTest, ClaimsAndHandsOut) {
  const TypeCase& c = GetParam();
  vcard::Card card = Read(Card(c.lines));
  ApplyContactRules(card, ContactSource::kKerio, "u", kNow);
  CheckTypes(card, "TEL", c);
}

// A number that is no fax gets VOICE unless it has it in either letter case. A fax gets WORK
// instead, and since that is no claim, WORK stays free for a later number. PREF is removed from a
// cell phone, so CELL,PREF ends as CELL and VOICE. An untyped number gets VOICE first and then one
// free name.
INSTANTIATE_TEST_SUITE_P(
    Phones, PhoneTypesTest,
    ::testing::Values(
        TypeCase{"fax gets work only",
                 "TEL;TYPE=FAX:1\r\nTEL;TYPE=CELL:2\r\nTEL;TYPE=HOME:3\r\n",
                 {{"FAX", "WORK"}, {"CELL", "VOICE"}, {"HOME", "VOICE"}},
                 {}},
        TypeCase{"work fax unchanged", "TEL;TYPE=WORK,FAX:1\r\n", {{"WORK", "FAX"}}, {}},
        TypeCase{"cell pref",
                 "TEL;TYPE=CELL,PREF:1\r\nTEL;TYPE=HOME:2\r\nTEL;TYPE=WORK:3\r\n",
                 {{"CELL", "VOICE"}, {"HOME", "VOICE"}, {"WORK", "VOICE"}},
                 {}},
        TypeCase{"untyped gets voice and one name", "TEL:1\r\n", {{"VOICE", "*"}}, {"CELL", "HOME", "WORK"}},
        TypeCase{"voice kept once",
                 "TEL;TYPE=voice,HOME:1\r\nTEL;TYPE=VOICE:2\r\n",
                 {{"voice", "HOME"}, {"VOICE", "*"}},
                 {"CELL", "WORK"}},
        TypeCase{"fax does not claim work",
                 "TEL;TYPE=FAX:1\r\nTEL:2\r\n",
                 {{"FAX", "WORK"}, {"VOICE", "*"}},
                 {"CELL", "HOME", "WORK"}}),
    [](const auto& info) {
      // The same replacement as for the address cases, for the same limit on test names.
      std::string n = info.param.name;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// The rules return the picture and take every PHOTO out of the card, so the caller receives it
// only through the return value. With two pictures the first is returned.
TEST(ContactRulesTest, PhotoRemovedAndTheFirstKept) {
  const std::string text = Card("PHOTO;ENCODING=b;TYPE=JPEG:AAAA\r\nPHOTO:BBBB\r\n");
  vcard::Card kerio = Read(text);
  EXPECT_EQ(ApplyContactRules(kerio, ContactSource::kKerio, "u", kNow), "AAAA");
  EXPECT_FALSE(kerio.Fields().contains("PHOTO"));

  vcard::Card cgp = Read(text);
  // A user name that no other test here uses, so the log line looked for below can only come from
  // this call.
  EXPECT_EQ(ApplyContactRules(cgp, ContactSource::kCommunigate, "photo-user@example.com", kNow), "AAAA");
  EXPECT_FALSE(cgp.Fields().contains("PHOTO"));
  EXPECT_TRUE(test::LogContains("\r\n[photo-user@example.com] PHOTO: "));

  // CommuniGate's picture is the value as it stands, blanks and all.
  vcard::Card folded = Read(Card("PHOTO;ENCODING=b:AA\r\n  BB\\,\r\n"));
  // Unfolding removes the line break and one blank. The second blank belongs to the value and
  // stays, and the escaped comma loses its backslash.
  EXPECT_EQ(ApplyContactRules(folded, ContactSource::kCommunigate, "u", kNow), "AA BB,");
  EXPECT_FALSE(folded.Fields().contains("PHOTO"));
}

// Kerio keeps a picture only when the card holds it, as Base64; a link to a
// picture, or a value that is no Base64, gives none. PHOTO goes either way.
TEST(ContactRulesTest, KerioKeepsOnlyAnInlinePicture) {
  // The first PHOTO decides, even when a later one would give a picture. VALUE=uri outweighs
  // ENCODING=b, so the value then has to be a data: address that names base64, in any letter case.
  // Padding is checked as well: "QU=JD" has it in the middle and "QUJD===" has too much, so both
  // give nothing.
  const std::pair<std::string, std::string> cases[] = {
      {"PHOTO;ENCODING=b;TYPE=JPEG:QUJD\r\n", "QUJD"},
      {"PHOTO;ENCODING=BASE64:QU JD\r\n", "QUJD"},
      {"PHOTO;ENCODING=b;VALUE=binary:QUJDRA==\r\n", "QUJDRA=="},
      {"PHOTO;VALUE=uri:DATA:image/png;BASE64,QUJD\r\n", "QUJD"},
      {"PHOTO:BBBB\r\nPHOTO;ENCODING=b:QUJD\r\n", ""},
      {"PHOTO;VALUE=URI:https://x.example/a.jpg\r\n", ""},
      {"PHOTO;ENCODING=b;VALUE=uri:QUJD\r\n", ""},
      {"PHOTO;VALUE=uri:data:image/png,QUJD\r\n", ""},
      {"PHOTO;ENCODING=b:QU=JD\r\n", ""},
      {"PHOTO;ENCODING=b:QUJD===\r\n", ""},
      {"PHOTO;ENCODING=b:\r\n", ""},
      // Blanks of a folded value go; so does a data: prefix, blanks and all.
      {"PHOTO;ENCODING=b:QU\r\n  JD\r\n \tRA==\r\n", "QUJDRA=="},
      {"PHOTO:data:image/jpeg;base64, QU\r\n  JD\r\n", "QUJD"},
  };
  for (const auto& [lines, picture] : cases) {
    vcard::Card card = Read(Card(lines));
    // Shows that the reader delivered the property, so its absence after the rules is their doing.
    ASSERT_TRUE(card.Fields().contains("PHOTO")) << lines;
    EXPECT_EQ(ApplyContactRules(card, ContactSource::kKerio, "u", kNow), picture) << lines;
    EXPECT_FALSE(card.Fields().contains("PHOTO")) << lines;
  }
}

// A card without REV gets one, and a card with two ends with one; the old values and their
// parameters are gone.
TEST(ContactRulesTest, RevisionIsAlwaysTheCurrentTime) {
  for (const std::string lines : {"", "REV;X=1:20190501T100000Z\r\nREV:x\r\n"}) {
    vcard::Card card = Read(Card(lines));
    ApplyContactRules(card, ContactSource::kKerio, "u", kNow);
    ASSERT_EQ(card.Fields().at("REV").size(), 1u);
    // The time is written in UTC without separators and without the fraction of the second.
    EXPECT_EQ(card.Value("REV"), "20240131T215958Z");
    EXPECT_FALSE(card.Get("REV")->params.has_value());
  }
}

// A property that no rule handles keeps its value and its parameters, so custom fields survive the
// conversion.
TEST(ContactRulesTest, UnnamedPropertiesPassThrough) {
  vcard::Card card = Read(Card("X-CUSTOM;P=1:value\r\nURL:https://x\r\n"));
  ApplyContactRules(card, ContactSource::kKerio, "u", kNow);
  EXPECT_EQ(card.Value("X-CUSTOM"), "value");
  EXPECT_EQ(card.Get("X-CUSTOM")->params->at("P"), std::vector<std::string>{"1"});
  EXPECT_EQ(card.Value("URL"), "https://x");
}

}  // namespace
}  // namespace kvr::parsers
