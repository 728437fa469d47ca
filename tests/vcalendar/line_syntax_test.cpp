// The hand-written line scanner against the three regular expressions it
// stands for: every short text over the bytes that matter, and every line
// of the real calendar files.
#include "vcalendar/line_syntax.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace kvr::vcalendar {
namespace {

// Both parsers must agree on the fault, and on the field only when there is none; what a failed
// parse leaves in its field is not compared. A failed ASSERT leaves just this helper, so a sweep
// goes on to its next text.
void ExpectSame(const std::string& line) {
  Field scanned, matched;
  LineFault a = ScanLine(line, scanned);
  LineFault b = MatchLine(line, matched);
  ASSERT_EQ(a, b) << "line: " << line;
  if (a == LineFault::kNone) {
    ASSERT_EQ(scanned, matched) << "line: " << line;
  }
}

// Calls `f` with every text of length 0..max_len over `alphabet`.
template <class F>
void ForAllTexts(const std::string& alphabet, size_t max_len, F f) {
  std::string s;
  // Depth-first walk over one shared buffer: every push is undone by a pop, so `s` is back to its
  // prefix when a call returns. A std::function is used because a lambda cannot name itself.
  std::function<void()> rec = [&] {
    f(s);
    if (s.size() == max_len) return;
    for (char c : alphabet) {
      s.push_back(c);
      rec();
      s.pop_back();
    }
  };
  rec();
}

TEST(VCalLineSyntax, ScannerMatchesTheRegularExpressionsOnAllShortTexts) {
  const std::string alphabet = std::string(";:=\"a\n", 6);
  // Six letters up to length 5 make 1+6+36+216+1296+7776 = 9331 texts; one more length means about
  // six times the work.
  ForAllTexts(alphabet, 5, [](const std::string& s) { ExpectSame(s); });
  // The prefix supplies a good tag, so these texts are spent on the parameter list.
  ForAllTexts(alphabet, 6, [](const std::string& s) { ExpectSame("X;" + s); });
}

TEST(VCalLineSyntax, ScannerMatchesOnTrickyLines) {
  const std::string lines[] = {
      "X;A=1;B=:v",
      "X;A=1;B;C=2:v",
      "X;A=\"q\"z:v",
      "X;A=\"\":v",
      "X;A=\"a;b:c\";B=\"\":v",
      "X;A=b\"c:v",
      "X;A=1x=2:v",
      "X;A:B=1:v",
      "X;=1:v",
      "X;A==1:v",
      "X;A=1;A=2;A=3:v",
      "X;;A=1:v",
      "X;A=1;:v",
      "X;A=1::v",
      "X;A=\"x",
      "X\n;A=1:v",
      "X;A=1:v\n",
      "X;A=\"\n\":v",
      "X;A\n=1:v",
      std::string("X;A=\0:\0", 7),
      "ATTENDEE;CN=\"Team, Blue\";ROLE=CHAIR:mailto:blue",
  };
  for (const std::string& l : lines) ExpectSame(l);
}

TEST(VCalLineSyntax, ScannerMatchesOnEveryCorpusLine) {
  size_t count = 0;
  for (const auto& e : std::filesystem::directory_iterator(KVR_VCALENDAR_DATA)) {
    if (e.path().extension() != ".ics") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string line, logical;
    while (std::getline(in, line)) {
      // getline cuts at LF, so a CR before it stays in the compared text.
      ExpectSame(line);
      if (!line.empty() && line[0] == ' ') {
        logical += line.substr(1);
        continue;
      }
      ExpectSame(logical);
      logical = line;
      ++count;
    }
  }
  // An empty data directory would otherwise pass without comparing anything.
  EXPECT_GT(count, 1000u);
}

}  // namespace
}  // namespace kvr::vcalendar
