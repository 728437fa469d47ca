/*
 * Checks how version texts are parsed and compared, and how a server name and version text lead to
 * a source being accepted or refused. The order and equality tables each run one body over pairs
 * of texts: both go through ParseVersion, and the parsed values then meet in CompareVersions. A
 * plain test lists texts the parser must refuse. The last table drives IdentifySource, which gives
 * back either an identity or an error whose whole text is compared.
 */
#include "importer/version.h"

#include <gtest/gtest.h>

#include "importer/detect.h"

namespace kvr::importer {
namespace {

struct OrderCase {
  const char* lower;
  const char* higher;
};

class VersionOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(VersionOrder, LowerComparesBelowHigher) {
  auto a = ParseVersion(GetParam().lower);
  auto b = ParseVersion(GetParam().higher);
  // Stops here if either text fails to parse, since the comparisons below dereference both
  // results.
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_LT(CompareVersions(*a, *b), 0);
  // The swapped call catches a comparison that gives the same sign in both directions.
  EXPECT_GT(CompareVersions(*b, *a), 0);
}

// A pre-release ranks below its release, with or without the hyphen. Within a pre-release, numeric
// parts compare as numbers (2 below 10), a number ranks below a word, and a longer list ranks
// above its own beginning, as rc.1 does above rc.
INSTANTIATE_TEST_SUITE_P(Table, VersionOrder,
                         ::testing::Values(OrderCase{"9.0.1", "9.0.2"},
                                           OrderCase{"9.0.2", "9.0.10"},  // numeric, not text
                                           OrderCase{"5.4.2", "6.0.0"}, OrderCase{"6.0.0", "6.1"},
                                           OrderCase{"9.0.2-beta", "9.0.2"}, OrderCase{"9.0.2beta1", "9.0.2"},
                                           OrderCase{"9.0.2-alpha", "9.0.2-beta"},
                                           OrderCase{"1.0-rc.2", "1.0-rc.10"},
                                           OrderCase{"1.0-2", "1.0-alpha"}, OrderCase{"1.0-rc", "1.0-rc.1"},
                                           OrderCase{"v9.0.1", "9.0.2"}, OrderCase{"9", "9.0.0.1"}));

struct EqualCase {
  const char* a;
  const char* b;
};

class VersionEqual : public ::testing::TestWithParam<EqualCase> {};

TEST_P(VersionEqual, ComparesEqual) {
  auto a = ParseVersion(GetParam().a);
  auto b = ParseVersion(GetParam().b);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(CompareVersions(*a, *b), 0);
}

// Absent trailing parts count as zero, so "6" equals "6.0.0". A leading lowercase v and anything
// after a plus sign have no say in the result.
INSTANTIATE_TEST_SUITE_P(Table, VersionEqual,
                         ::testing::Values(EqualCase{"6.1", "6.1.0"}, EqualCase{"v9.0.2", "9.0.2"},
                                           EqualCase{"9.0.2+build.7", "9.0.2"}, EqualCase{"9.0.2.0", "9.0.2"},
                                           EqualCase{"6", "6.0.0"}));

TEST(ParseVersion, RefusesTextThatIsNoVersion) {
  for (const char* bad :
       {"", "abc", "9..1", "9.0.", ".9", "9.0.2 build", "9.0-", "9.0+", "V9.0.2", "9.0.2-be ta"}) {
    auto v = ParseVersion(bad);
    ASSERT_FALSE(v.has_value()) << bad;
    // The error repeats the refused text unchanged, so for the empty text the message ends right
    // after the colon and space.
    EXPECT_EQ(v.error().message, std::string("Malformed version: ") + bad);
  }
}

struct IdentifyCase {
  const char* name;
  const char* version;
  bool accepted;
  const char* expect;  // version text when accepted, else the error text
  // Read for accepted rows only; refused rows leave it empty.
  const char* type;
};

class Identify : public ::testing::TestWithParam<IdentifyCase> {};

TEST_P(Identify, DecidesProductAndVersion) {
  const IdentifyCase& c = GetParam();
  auto got = IdentifySource(c.name, c.version);
  if (c.accepted) {
    ASSERT_TRUE(got.has_value()) << got.error();
    // The version is expected as written, without padding: "6.1" stays "6.1" and does not become
    // "6.1.0".
    EXPECT_EQ(*got, (SourceIdentity{c.name, c.expect, c.type}));
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.expect);
  }
}

// For Kerio Connect the number is picked out of a longer text, and an empty version counts as
// 9.0.2, which is also the lowest one accepted. Names must match exactly: another letter case or a
// leading space makes the server unsupported, and the message then carries the name as given,
// hence the double space in two rows.
INSTANTIATE_TEST_SUITE_P(
    Table, Identify,
    ::testing::Values(
        IdentifyCase{"Kerio Connect", "Kerio Connect 9.2.4 patch 1 build 7", true, "9.2.4", "kerio"},
        IdentifyCase{"Kerio Connect", "", true, "9.0.2", "kerio"},
        IdentifyCase{"Kerio Connect", "9.0.2", true, "9.0.2", "kerio"},
        IdentifyCase{"Kerio Connect", "9.0.1 beta 3", false,
                     "Source server: Kerio Version must be greater or equal than 9.0.2", ""},
        IdentifyCase{"CommuniGate Pro", "6.1", true, "6.1", "communigate"},
        IdentifyCase{"CommuniGate Pro", "5.4.2", false,
                     "Source server: Kerio Version must be greater or equal than 6.0.0", ""},
        IdentifyCase{"CommuniGate Pro", "six", false,
                     "Source server: Invalid current version format six: Malformed version: six", ""},
        IdentifyCase{"kerio connect", "9.2.4", false,
                     "Importing from kerio connect is not implemented. Supported servers: Kerio "
                     "Connect 9.0.2+ and CommuniGate Pro 6.0.0+",
                     ""},
        IdentifyCase{" Kerio Connect", "9.2.4", false,
                     "Importing from  Kerio Connect is not implemented. Supported servers: Kerio "
                     "Connect 9.0.2+ and CommuniGate Pro 6.0.0+",
                     ""},
        IdentifyCase{"Zykora", "10.1.0", false,
                     "Importing from Zykora is not implemented. Supported servers: Kerio Connect "
                     "9.0.2+ and CommuniGate Pro 6.0.0+",
                     ""},
        IdentifyCase{"", "", false,
                     "Importing from  is not implemented. Supported servers: Kerio Connect "
                     "9.0.2+ and CommuniGate Pro 6.0.0+",
                     ""}));

}  // namespace
}  // namespace kvr::importer
