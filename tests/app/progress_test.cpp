#include "app/progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace kvr::app {
namespace {

using namespace std::chrono_literals;

TEST(FormatProgressTest, CountsRateAndTimeLeft) {
  const struct {
    std::uint32_t done, total;
    double rate;
    std::string line;
  } cases[] = {
      {0, 1204, 0, "Contacts: 0/1,204 items"},
      {120, 1204, 350.4, "Contacts: 120/1,204 items, 350 items/s, ETA 0:03"},
      {1204, 1204, 1000, "Contacts: 1,204/1,204 items, 1,000 items/s, ETA 0:00"},
      {10, 100000, 2.0, "Contacts: 10/100,000 items, 2 items/s, ETA 13:53:15"},
      {60, 660, 1.0, "Contacts: 60/660 items, 1 items/s, ETA 10:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatProgress("Contacts", c.done, c.total, c.rate), c.line);
}

class ProgressLineTest : public ::testing::Test {
 protected:
  ProgressLine line_{[this](std::string_view s) { written_.emplace_back(s); }, [this] { return now_; },
                     250ms};
  ProgressLine::Clock::time_point now_{};
  std::vector<std::string> written_;
};

TEST_F(ProgressLineTest, RedrawsAtMostEveryIntervalAndAtTheLastItem) {
  for (std::uint32_t k = 1; k <= 100; ++k) {
    now_ += 10ms;  // 100 items a second
    line_.Update("Notes", k, 100);
  }
  // The first item (no rate yet: the clock starts with it), one redraw per
  // 250 ms after it (items 26, 51, 76), then the last item at once.
  ASSERT_EQ(written_.size(), 5u);
  EXPECT_EQ(written_.front(), "\rNotes: 1/100 items");
  EXPECT_EQ(written_[1], "\rNotes: 26/100 items, 104 items/s, ETA 0:01");
  EXPECT_EQ(written_[3], "\rNotes: 76/100 items, 101 items/s, ETA 0:00");
  EXPECT_EQ(written_.back(), "\rNotes: 100/100 items, 101 items/s, ETA 0:00");
  for (const std::string& w : written_) {
    EXPECT_EQ(w.front(), '\r');
    EXPECT_EQ(w.find('\n'), std::string::npos);
  }
}

TEST_F(ProgressLineTest, ClearsAtFolderEndAndBlanksLeftovers) {
  line_.Clear();  // nothing shown: nothing written
  EXPECT_TRUE(written_.empty());
  now_ += 1s;
  line_.Update("A-long-folder-name", 1, 3);
  const std::size_t width = written_.back().size() - 1;
  line_.Clear();
  EXPECT_EQ(written_.back(), "\r" + std::string(width, ' ') + "\r");
  // A new folder starts its own rate and is drawn at once.
  now_ += 1s;
  line_.Update("B", 1, 2);
  EXPECT_EQ(written_.back(), "\rB: 1/2 items");
  now_ += 100ms;
  line_.Update("C", 1, 2);  // another folder without a Clear: the old line is wiped first
  ASSERT_GE(written_.size(), 2u);
  EXPECT_EQ(written_[written_.size() - 2],
            "\r" + std::string(std::string("B: 1/2 items").size(), ' ') + "\r");
  EXPECT_EQ(written_.back(), "\rC: 1/2 items");
  // A shorter line than the one on screen is padded over it.
  now_ += 1s;
  line_.Update("C", 2, 2);
  EXPECT_EQ(written_.back().substr(0, 14), "\rC: 2/2 items,");
}

}  // namespace
}  // namespace kvr::app
