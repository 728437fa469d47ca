/*
 * Checks that a calendar whose to-do lacks a UID gets a fresh random one, and that other calendars
 * stay untouched. The insertion depends on three things tested in turn: a BEGIN:VTODO line to
 * anchor it, no UID anywhere in the calendar, and random bytes to build the value from. The result
 * of the call reports a failure of the last one only; having nothing to do counts as success. The
 * closing test runs the UID and METHOD insertions on folded text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fold.h"
#include "support/failing_random.h"
#include "vcalendar/vcalendar.h"

namespace kvr::vcalendar {
namespace {

// Accepts the 8-4-4-4-12 layout in lower-case hex only; upper-case digits fail, and version and
// variant bits are not looked at.
bool IsCanonicalUUID(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return true;
}

TEST(VCalDetectTagUID, OnlyTheFirstToDoOfACalendarWithoutUID) {
  VCalendar cal = NewVCalendar(
      "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nSUMMARY:a\r\nEND:VTODO\r\nBEGIN:VTODO\r\nSUMMARY:b\r\nEND:VTODO\r\n"
      "END:VCALENDAR");
  ASSERT_TRUE(cal.DetectTagUID());
  // Eight lines plus one. The UID takes index 2, directly after the first BEGIN:VTODO; the second
  // to-do now begins at 5, and SUMMARY right after it at 6 shows that it got none.
  ASSERT_EQ(cal.lines.size(), 9u);
  EXPECT_EQ(cal.TagExists("UID", ""), 2);
  EXPECT_EQ(cal.lines[1]->tag, "BEGIN");
  EXPECT_TRUE(IsCanonicalUUID(cal.lines[2]->value)) << cal.lines[2]->value;
  EXPECT_TRUE(cal.lines[2]->params.empty());
  EXPECT_EQ(cal.lines[6]->tag, "SUMMARY");

  // A second call finds the UID and changes nothing.
  std::string before = cal.String();
  ASSERT_TRUE(cal.DetectTagUID());
  EXPECT_EQ(cal.String(), before);

  // Two calendars get different identifiers.
  VCalendar other = NewVCalendar("BEGIN:VTODO\r\nEND:VTODO");
  ASSERT_TRUE(other.DetectTagUID());
  ASSERT_EQ(other.lines.size(), 3u);
  EXPECT_NE(other.lines[1]->value, cal.lines[2]->value);
}

TEST(VCalDetectTagUID, NothingWithoutAToDoOrWithAnyUID) {
  // In the second text the UID belongs to the event, yet it is enough to stop the insertion for
  // the to-do. In the third, the lower-case "vtodo" is not recognised as an anchor.
  const std::string texts[] = {
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nEND:VEVENT\r\nEND:VCALENDAR",
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:e\r\nEND:VEVENT\r\nBEGIN:VTODO\r\nEND:VTODO\r\nEND:VCALENDAR",
      "BEGIN:vtodo\r\nEND:vtodo",
  };
  for (const std::string& t : texts) {
    VCalendar cal = NewVCalendar(t);
    ASSERT_TRUE(cal.DetectTagUID());
    EXPECT_EQ(cal.String(), t);
  }
}

// Without random bytes no UID is made: an error, and the calendar as it was.
// A calendar that has its UID needs none.
TEST(VCalDetectTagUID, FailsAndChangesNothingWithoutRandomBytes) {
  const std::string no_uid = "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nSUMMARY:a\r\nEND:VTODO\r\nEND:VCALENDAR";
  const std::string with_uid = "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:k\r\nEND:VTODO\r\nEND:VCALENDAR";
  test::FailingRandom failing;
  VCalendar cal = NewVCalendar(no_uid);
  auto added = cal.DetectTagUID();
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().message, "Failed to read random bytes for a UUID");
  EXPECT_EQ(cal.String(), no_uid);

  // `failing` is still in scope, so success here shows that no random bytes are needed once a UID
  // is found.
  VCalendar kept = NewVCalendar(with_uid);
  EXPECT_TRUE(kept.DetectTagUID());
  EXPECT_EQ(kept.String(), with_uid);
}

// The insertions find their anchors and the lines that stop them however
// the writer folded them.
TEST(VCalInsertions, ReadFoldedLines) {
  const std::vector<std::string> task = {"BEGIN:VCALENDAR", "VERSION:2.0",
                                         "BEGIN:VTODO",     "SUMMARY:Renew the passport",
                                         "END:VTODO",       "END:VCALENDAR"};
  std::vector<std::string> with_uid = task;
  with_uid.insert(with_uid.begin() + 3, "UID:040000008200E00074C5B7101A82E008");
  std::vector<std::string> with_method = task;
  with_method.insert(with_method.begin() + 1, "METHOD:REQUEST");
  for (size_t width : {1, 3, 75}) {
    VCalendar cal = NewVCalendar(testing::FoldAll(task, width));
    ASSERT_TRUE(cal.DetectTagUID());
    cal.DetectTagMethod("text/calendar; method=\"REQUEST\"");
    // Six lines plus two. The UID goes in at index 3, then METHOD at index 1 pushes it to 4.
    ASSERT_EQ(cal.lines.size(), 8u) << width;
    EXPECT_EQ(EncodeLine(*cal.lines[1]), "METHOD:REQUEST") << width;
    EXPECT_EQ(cal.lines[4]->tag, "UID") << width;
    EXPECT_TRUE(IsCanonicalUUID(cal.lines[4]->value)) << width;

    VCalendar kept = NewVCalendar(testing::FoldAll(with_uid, width));
    ASSERT_TRUE(kept.DetectTagUID());
    ASSERT_EQ(kept.lines.size(), with_uid.size()) << width;
    for (size_t i = 0; i < with_uid.size(); ++i) EXPECT_EQ(EncodeLine(*kept.lines[i]), with_uid[i]) << width;

    VCalendar method = NewVCalendar(testing::FoldAll(with_method, width));
    // The METHOD line in the calendar wins over the content type: REQUEST stays and CANCEL is not
    // added.
    method.DetectTagMethod("text/calendar; method=\"CANCEL\"");
    EXPECT_EQ(method.TagExists("METHOD", "REQUEST"), 1) << width;
    EXPECT_EQ(method.lines.size(), with_method.size()) << width;
  }
}

}  // namespace
}  // namespace kvr::vcalendar
