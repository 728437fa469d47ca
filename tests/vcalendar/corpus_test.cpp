// Every real calendar file goes through the reader, the METHOD insertion,
// the Kerio repairs and the writer. The published files use LF line ends,
// which the reader takes as one unreadable line; with the CRLF line ends of
// a stored message they read line by line, and what the writer emits reads
// back to the same text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "vcalendar/repairs.h"
#include "vcalendar/vcalendar.h"

namespace kvr::vcalendar {
namespace {

using test::ReadFile;

std::string WithCRLF(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

void RepairAll(VCalendar& cal) {
  cal.DetectTagMethod("text/calendar; charset=utf-8");
  RepairZonesAndAlarms(cal);
  RepairEvents(cal, "user@example.com");
  RepairMonthlyRules(cal);
  EscapeUrlSeparators(cal);
  RenameFilenameToX(cal);
  RenameTitleToX(cal);
  RenameLocationOtherToX(cal);
}

std::vector<std::filesystem::path> Fixtures() {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(KVR_VCALENDAR_DATA)) {
    if (e.path().extension() == ".ics") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(VCalCorpus, EveryFileReadsRepairsAndRoundTrips) {
  std::vector<std::filesystem::path> files = Fixtures();
  ASSERT_GE(files.size(), 30u);
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    std::string text = ReadFile(path);
    ::testing::internal::CaptureStdout();
    VCalendar lf = NewVCalendar(text);
    RepairAll(lf);
    std::string lf_out = lf.String();

    VCalendar cal = NewVCalendar(WithCRLF(text));
    size_t read = cal.lines.size();
    RepairAll(cal);
    std::string out = cal.String();
    VCalendar again = NewVCalendar(out);
    ::testing::internal::GetCapturedStdout();

    EXPECT_LE(lf.lines.size(), 1u) << "LF-only text is one line holding LFs";
    EXPECT_GT(read, 0u);
    EXPECT_EQ(again.String(), out);
    if (cal.TagExists("BEGIN", "VCALENDAR") >= 0) {
      EXPECT_GE(cal.TagExists("METHOD", ""), 0);
    }
  }
}

TEST(VCalCorpus, RepairsOnRealFiles) {
  const std::filesystem::path dir(KVR_VCALENDAR_DATA);
  ::testing::internal::CaptureStdout();
  VCalendar cal = NewVCalendar(WithCRLF(ReadFile(dir / "libical-2445.ics")));
  RepairAll(cal);
  VCalendar recur = NewVCalendar(WithCRLF(ReadFile(dir / "libical-recur-errors.ics")));
  RepairAll(recur);
  ::testing::internal::GetCapturedStdout();

  std::string out = cal.String();
  EXPECT_EQ(out.find("VALUE=DATE-TIME:19970317T133000Z"), std::string::npos);
  EXPECT_NE(out.find("\r\nTRIGGER:-PT15H\r\n"), std::string::npos);

  // Monthly rules gain nothing they have (INTERVAL, BYSETPOS) and keep order.
  std::string rules = recur.String();
  EXPECT_NE(rules.find("FREQ=MONTHLY;COUNT=6;INTERVAL=1;BYDAY=TU,WE,TH;BYSETPOS=3"), std::string::npos)
      << rules;
}

}  // namespace
}  // namespace kvr::vcalendar
