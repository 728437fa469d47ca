/*
 * Feeds short CSV texts to the reader and to the user list made from such texts, and compares the
 * complete results. ReadCsvRecords keeps the records before the first bad row and can report that
 * row through its second argument. UsersFromCsv returns names with passwords, the rows it ignored
 * and the same kind of stop.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/csv_users.h"

namespace kvr::app {
namespace {

using Records = std::vector<std::vector<std::string>>;

// Blanks and tabs around unquoted fields survive here; trimming is tested with UsersFromCsv. A
// line end inside quotes loses its carriage return, and the explicit length 6 keeps the text with
// a NUL byte from ending there.
TEST(ReadCsvRecordsTest, QuotingFieldCountAndLineEnds) {
  struct Case {
    std::string data;
    Records want;
  };
  const Case cases[] = {
      {"", {}},
      {"a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}},
      {"a,b\r\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"\n\na,b\n\r\n\nc,d\n\n", {{"a", "b"}, {"c", "d"}}},
      {"\"a,1\",\"say \"\"hi\"\"\"\n", {{"a,1", "say \"hi\""}}},
      {"\"multi\r\nline\",p\n", {{"multi\nline", "p"}}},
      {"\"\",\"\"\n", {{"", ""}}},
      {"a,b,\n", {{"a", "b", ""}}},
      {"a b , c\td \n", {{"a b ", " c\td "}}},
      {std::string("a\0z,b\n", 6), {{std::string("a\0z", 3), "b"}}},
      // The first record fixes the count of fields.
      {"a,b\nc,d,e\nf,g\n", {{"a", "b"}}},
      {"a\nb,c\n", {{"a"}}},
      // Broken quoting ends the reading.
      {"a,b\nc\"d,e\nf,g\n", {{"a", "b"}}},
      {"a,b\n\"c\"x,d\nf,g\n", {{"a", "b"}}},
      {"a,b\n \"c\",d\n", {{"a", "b"}}},
      {"a,b\n\"c,d\nf,g\n", {{"a", "b"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadCsvRecords(c.data), c.want) << testing::PrintToString(c.data);
  }
}

// Rows count from zero, so in each stopped case the row number equals the number of records kept:
// a bad second row gives row 1 and one record.
TEST(ReadCsvRecordsTest, TellsWhichRowEndedTheReading) {
  struct Case {
    std::string data;
    std::optional<CsvStop> stop;
    std::size_t records;
  };
  const Case cases[] = {
      {"a,b\nc,d\n", std::nullopt, 2},
      {"", std::nullopt, 0},
      {"a,b\nc,d,e\nf,g\n", CsvStop{1, "it has 3 fields, the first row has 2"}, 1},
      {"a\nb,c\n", CsvStop{1, "it has 2 fields, the first row has 1"}, 1},
      {"a,b\nc\"d,e\nf,g\n", CsvStop{1, "its quoting is broken"}, 1},
      // Empty lines are no rows.
      {"\n\na,b\n\nc,d\n\n\"e,f\n", CsvStop{2, "its quoting is broken"}, 2},
      {"\"a,b\n", CsvStop{0, "its quoting is broken"}, 0},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so that an earlier stop cannot pass for this one's.
    std::optional<CsvStop> stop;
    EXPECT_EQ(ReadCsvRecords(c.data, &stop).size(), c.records) << testing::PrintToString(c.data);
    EXPECT_EQ(stop, c.stop) << testing::PrintToString(c.data);
  }
  // The stop travels with the users, so a caller can tell a list cut short from a complete one.
  EXPECT_EQ(UsersFromCsv("u1@x,p1\nu2@x,p2,x\n").stopped,
            (CsvStop{1, "it has 3 fields, the first row has 2"}));
  EXPECT_EQ(UsersFromCsv("u1@x,p1\n").stopped, std::nullopt);
}

TEST(UsersFromCsvTest, TrimmedFieldsAndIgnoredRows) {
  struct Case {
    std::string data;
    std::map<std::string, std::string> users;
    // Zero-based row, then true if the name is empty after trimming, false if only the password
    // is.
    std::vector<IgnoredRow> ignored;
    bool passwords = true;  // false: both servers log in as an admin
  };
  const Case cases[] = {
      // A header row is an ordinary user.
      {"email,password\nu1@x,p1\n", {{"email", "password"}, {"u1@x", "p1"}}, {}},
      {" u1@x , p 1 \t,extra\n", {{"u1@x", "p 1"}}, {}},
      {"u1@x,\nu2@x,p2\n", {{"u2@x", "p2"}}, {{0, false}}},
      {" , \nu2@x,p2\n", {{"u2@x", "p2"}}, {{0, true}}},
      {"u1@x,p1\n,p2\nu3@x,  \n", {{"u1@x", "p1"}}, {{1, true}, {2, false}}},
      {"u1@x,old\nu2@x,p2\nu1@x,new\n", {{"u1@x", "new"}, {"u2@x", "p2"}}, {}},
      // Rows with a single field have no password.
      {"u1@x\nu2@x\n", {}, {{0, false}, {1, false}}},
      {"", {}, {}},
      // With admin logins only the names count; passwords given are dropped.
      {"u1@x\nu2@x\n", {{"u1@x", ""}, {"u2@x", ""}}, {}, false},
      {"u1@x,\nu2@x,p2\n ,p3\n", {{"u1@x", ""}, {"u2@x", ""}}, {{2, true}}, false},
  };
  for (const Case& c : cases) {
    CsvUsers got = UsersFromCsv(c.data, c.passwords);
    EXPECT_EQ(got.users, c.users) << testing::PrintToString(c.data);
    EXPECT_EQ(got.ignored, c.ignored) << testing::PrintToString(c.data);
  }
}

}  // namespace
}  // namespace kvr::app
