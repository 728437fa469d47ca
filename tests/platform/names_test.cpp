/*
 * Checks HostName and UserName against what uname and the password entry for the real user id
 * report for this process.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/names.h"

namespace kvr::platform {
namespace {

TEST(NamesTest, HostAndUserOfThisProcess) {
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(HostName(), u.nodename);
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(UserName(), pw->pw_name);
}

}  // namespace
}  // namespace kvr::platform
