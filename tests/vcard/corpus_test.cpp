// Every real export goes through the reader, the 2.1 conversion when the
// card says so, and the writer; what the writer emits must read back to the
// same model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "vcard/vcard.h"

namespace kvr::vcard {
namespace {

using test::ReadFile;

// Strips spaces, CR and LF from both ends but leaves tabs.
std::string Trim(std::string s) {
  auto cut = [](char c) { return c == ' ' || c == '\r' || c == '\n'; };
  while (!s.empty() && cut(s.back())) s.pop_back();
  size_t b = 0;
  while (b < s.size() && cut(s[b])) ++b;
  // The loop stops with b at most s.size(), so substr stays in range and a blank string gives an
  // empty one.
  return s.substr(b);
}

// Reads every card of a text up to the end of input.
std::vector<Card> ReadAll(const std::string& text) {
  std::vector<Card> cards;
  Decoder d(text);
  for (;;) {
    Result<Card> card = d.Decode();
    if (!card) {
      // An error other than end of input fails the test here but still returns the cards read so
      // far. ASSERT_TRUE would not compile, since it returns nothing from a function that must
      // return a vector.
      EXPECT_TRUE(IsEndOfInput(card.error())) << card.error();
      return cards;
    }
    cards.push_back(*card);
  }
}

std::vector<std::filesystem::path> Fixtures() {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(KVR_VCARD_DATA)) {
    if (e.path().extension() == ".vcf") files.push_back(e.path());
  }
  // Directory iteration has no specified order; sorting makes each run visit the files alike.
  std::sort(files.begin(), files.end());
  return files;
}

TEST(VCardCorpus, EveryFileReadsConvertsAndRoundTrips) {
  std::vector<std::filesystem::path> files = Fixtures();
  // Without a minimum, a nearly empty data directory would let the loop pass with little checked.
  ASSERT_GE(files.size(), 10u);
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    std::string text = ReadFile(path);
    // Only the first card is probed, and its VERSION decides for the whole file.
    Decoder first(text);
    Result<Card> probe = first.Decode();
    ASSERT_TRUE(probe.has_value()) << probe.error();
    std::string input = text;
    if (Trim(probe->Value("VERSION")).starts_with("2.")) {
      Result<std::string> converted = ConvertV2ToV3(text);
      ASSERT_TRUE(converted.has_value()) << converted.error();
      input = *converted;
      // The search covers the whole output, so a later card left at 2.x fails too.
      EXPECT_EQ(input.find("VERSION:2."), std::string::npos);
    }
    // Decoding starts over from input, because the probe read the text before any conversion.
    std::vector<Card> cards = ReadAll(input);
    ASSERT_FALSE(cards.empty());
    for (const Card& card : cards) {
      std::string out = EncodeToString(card);
      ASSERT_TRUE(out.starts_with("BEGIN:VCARD\r\n")) << out;
      Decoder again(out);
      Result<Card> back = again.Decode();
      ASSERT_TRUE(back.has_value()) << back.error();
      EXPECT_EQ(card, *back);
    }
  }
}

TEST(VCardCorpus, Outlook2003CardConverts) {
  std::string text = ReadFile(std::filesystem::path(KVR_VCARD_DATA) / "ezvcard-outlook-2003.vcf");
  Result<std::string> converted = ConvertV2ToV3(text);
  ASSERT_TRUE(converted.has_value()) << converted.error();
  Decoder d(*converted);
  Result<Card> card = d.Decode();
  ASSERT_TRUE(card.has_value()) << card.error();
  EXPECT_EQ(card->Value("VERSION"), "3.0");
  EXPECT_EQ(card->Value("N"), "Doe;John;;Mr.;III");
  // Outlook breaks the note's last =0D=0A with a soft line break, and the
  // label inside a word: both values are joined across it.
  EXPECT_EQ(card->Value("NOTE"), "This is the note field!!\r\nSecond line\r\n\r\nThird line is empty\r\n");
  EXPECT_EQ(card->Value("LABEL"), "TheOffice\r\n123 Main St\r\nAustin, TX 12345\r\nUnited States of America");
  // One inner list per TEL field, in stored order. Types() lower-cases its values, so the expected
  // ones are lower case however the file spells them.
  std::vector<std::vector<std::string>> tel_types;
  for (const FieldPtr& f : card->Fields().at("TEL")) tel_types.push_back(f->Types());
  EXPECT_THAT(tel_types, ::testing::ElementsAre(
                             ::testing::ElementsAre("work", "voice"), ::testing::ElementsAre("home", "voice"),
                             ::testing::ElementsAre("cell", "voice"), ::testing::ElementsAre("work", "fax")));
  ASSERT_TRUE(card->Get("KEY"));
  EXPECT_EQ(card->Get("KEY")->Param("ENCODING"), "B");
  // The four blanks in the expected text are part of the value: neither conversion nor reading
  // removes them, so code that decodes the key has to allow for blanks.
  EXPECT_TRUE(card->Value("KEY").starts_with(
      "MIIDITCCAoqgAwIBAgIQT52W2WawmStUwpV8tBV9TTANBgkqhkiG9w0BAQUFADBMMQswCQYD    VQQG"));
  // Absent parameters are expected here, not an empty set.
  EXPECT_FALSE(card->Get("ADR")->params.has_value());
}

TEST(VCardCorpus, GmailListHoldsSeveralCards) {
  std::string text = ReadFile(std::filesystem::path(KVR_VCARD_DATA) / "ezvcard-gmail-list.vcf");
  std::vector<Card> cards = ReadAll(text);
  // Two or more cards show that Decode stops after one END and leaves the rest for the next call.
  ASSERT_GE(cards.size(), 2u);
  for (const Card& c : cards) EXPECT_FALSE(c.Value("FN").empty());
}

}  // namespace
}  // namespace kvr::vcard
