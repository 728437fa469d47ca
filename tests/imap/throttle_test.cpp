#include "imap/throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace kvr::imap {
namespace {

using std::chrono::milliseconds;
using Clock = Throttle::Clock;

TEST(Throttle, SlotsFollowOneAnotherAndAQuarterSecondIsSavedUp) {
  const Clock::time_point t0 = Clock::now();
  struct Step {
    std::size_t bytes;
    milliseconds at;     // when it is booked, after t0
    milliseconds start;  // when its slot starts, after t0
  };
  // 1000 bytes per second: a byte takes a millisecond of the stream.
  const std::vector<Step> steps = {
      {500, milliseconds(0), milliseconds(0)},        // a new stream has nothing saved
      {500, milliseconds(0), milliseconds(500)},      // behind the first
      {250, milliseconds(100), milliseconds(1000)},   // still behind
      {100, milliseconds(3000), milliseconds(2750)},  // idle since 1250: a quarter second saved, no more
      {100, milliseconds(3000), milliseconds(2850)}, {100, milliseconds(3000), milliseconds(2950)},
      {100, milliseconds(3000), milliseconds(3050)},  // the saved time is spent
  };
  Throttle throttle(1000);
  for (const Step& s : steps) {
    EXPECT_EQ(throttle.Book(s.bytes, t0 + s.at), t0 + s.start) << s.bytes << " bytes at " << s.at.count();
  }
  EXPECT_EQ(throttle.Booked(), 1650u);

  // A lower rate applies to what is booked next.
  throttle.SetRate(100);
  EXPECT_EQ(throttle.Book(100, t0 + milliseconds(3150)), t0 + milliseconds(3150));
  EXPECT_EQ(throttle.Book(1, t0 + milliseconds(3150)), t0 + milliseconds(4150));
}

TEST(Throttle, ReadingAndWritingInTurnKeepBothStreamsAtTheRate) {
  // One thread reads an item, then writes it, then reads the next: each
  // direction at 1 MB/s, items of 100 kB. Sleeping for one direction must
  // not cost the other its pace.
  Throttle reads(1000000), writes(1000000);
  Clock::time_point now = Clock::now();
  const Clock::time_point t0 = now;
  for (int item = 0; item < 50; ++item) {
    for (Throttle* t : {&reads, &writes}) {
      for (int piece = 0; piece < 10; ++piece) now = std::max(now, t->Book(10000, now));
    }
  }
  // 5 MB each way: 5 s at the rate, and the writing starts once the first
  // item is read (90 ms); one direction after the other would take 10 s.
  EXPECT_LE(now - t0, milliseconds(5080));
  EXPECT_GE(now - t0, milliseconds(5000));
}

TEST(Throttle, WithoutRateEverySlotStartsAtOnce) {
  Throttle throttle;
  const Clock::time_point t0 = Clock::now();
  EXPECT_FALSE(throttle.Limited());
  EXPECT_EQ(throttle.Book(1 << 20, t0), t0);
  EXPECT_EQ(throttle.Book(1 << 20, t0), t0);
  EXPECT_EQ(throttle.Booked(), 2u << 20);
}

TEST(Throttle, PiecesAndWindowsFollowTheRateAndTheReaders) {
  // A piece is a fiftieth of a second's worth (1 to 16 KiB); the newest of
  // `readers` + 1 readers gets its share of a twentieth (16 KiB to 16 MiB).
  struct Case {
    std::uint64_t rate;
    int readers;
    std::size_t piece, window;
  };
  const std::vector<Case> cases = {
      {1, 0, 1024, 16 * 1024},
      {100 * 1024, 0, 2048, 16 * 1024},
      {1000000, 0, 16 * 1024, 50000},
      {1000000, 1, 16 * 1024, 25000},
      {1000000, 9, 16 * 1024, 16 * 1024},
      {1u << 30, 0, 16 * 1024, 16u << 20},
      {1u << 30, 3, 16 * 1024, (1u << 30) / 80},
  };
  for (const Case& c : cases) {
    Throttle throttle(c.rate);
    for (int r = 0; r < c.readers + 3; ++r) throttle.AddReader();
    for (int r = 0; r < 2; ++r) throttle.RemoveReader();
    EXPECT_EQ(throttle.Piece(), c.piece) << c.rate;
    EXPECT_EQ(throttle.Window(), c.window) << c.rate << " with " << c.readers << " readers";
  }
}

TEST(Throttle, ThreadsShareOneStream) {
  // Eight threads book 100 pieces each at the same instant: every slot is
  // its own, so together they reach exactly as far as one thread would.
  Throttle throttle(1000000);
  const Clock::time_point t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) throttle.Book(1000, t0);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(throttle.Book(0, t0), t0 + milliseconds(800));
}

}  // namespace
}  // namespace kvr::imap
