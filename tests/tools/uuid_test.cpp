/*
 * Makes 64 UUIDs and checks that each has the canonical form, with four dashes, lower-case hex
 * digits elsewhere, version 4 and a valid variant digit, and that no two are equal.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tools/tools.h"

namespace kvr::tools {
namespace {

TEST(GetUUIDTest, CanonicalVersion4Form) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto made = GetUUID();
    ASSERT_TRUE(made.has_value()) << made.error();
    const std::string& id = *made;
    // Asserted, because the fixed indexes 14 and 19 below need the full length.
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(id[k], '-') << id;
      } else {
        EXPECT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;                                          // version
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // variant
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace kvr::tools
