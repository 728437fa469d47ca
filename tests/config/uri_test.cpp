#include <gtest/gtest.h>

#include "config/config.h"

namespace kvr::config {
namespace {

struct UriCase {
  const char* text;
  URI want;
};

class ParseUriTest : public testing::TestWithParam<UriCase> {};

TEST_P(ParseUriTest, SchemeHostAndPort) {
  const UriCase& c = GetParam();
  auto got = ParseURI(c.text);
  ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
  EXPECT_EQ(got->scheme, c.want.scheme) << c.text;
  EXPECT_EQ(got->host, c.want.host) << c.text;
  EXPECT_EQ(got->port, c.want.port) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, ParseUriTest,
    testing::Values(UriCase{"imaps://mail.example.com", {"imaps", "mail.example.com", 993}},
                    UriCase{"imap://mail.example.com", {"imap", "mail.example.com", 143}},
                    UriCase{"imap://mail.example.com:993", {"imap", "mail.example.com", 993}},
                    UriCase{"imaps://mail.example.com:1993", {"imaps", "mail.example.com", 1993}},
                    UriCase{"IMAPS://Mail.Example.COM", {"imaps", "Mail.Example.COM", 993}},
                    UriCase{"imap://u%40x:secret@h.example:144/INBOX/a?x=1#top", {"imap", "h.example", 144}},
                    UriCase{"imap://h:0", {"imap", "h", 143}}, UriCase{"imap://h:", {"imap", "h", 143}},
                    UriCase{"imap://h:99999999999999999999", {"imap", "h", 143}},
                    UriCase{"https://h", {"https", "h", 0}},
                    UriCase{"x-imap+tls://h:0", {"x-imap+tls", "h", 0}},
                    UriCase{"imap://[::1]:1143", {"imap", "::1", 1143}},
                    UriCase{"imaps://[2001:db8::7]", {"imaps", "2001:db8::7", 993}},
                    UriCase{"imap://h%2Dx", {"imap", "h-x", 143}},
                    // No "//": no host part at all.
                    UriCase{"mail.example.com:143", {"mail.example.com", "", 0}},
                    UriCase{"imap:mail.example.com", {"imap", "", 143}},
                    UriCase{"mail.example.com", {"", "", 0}}));

class ParseUriErrorTest : public testing::TestWithParam<const char*> {};

TEST_P(ParseUriErrorTest, MalformedIsAnErrorThatDoesNotQuoteTheUri) {
  auto got = ParseURI(GetParam());
  ASSERT_FALSE(got.has_value()) << GetParam() << " parsed as " << got->host;
  EXPECT_FALSE(got.error().message.empty());
  EXPECT_EQ(got.error().message.find("secret"), std::string::npos) << got.error().message;
}

INSTANTIATE_TEST_SUITE_P(Rejected, ParseUriErrorTest,
                         testing::Values("imap://u:secret@h:abc", "imap://u:secret@[::1",
                                         "imap://u:secret@[::1]x", "imap://ho st", "://h", "imap://h\n",
                                         "1host:143", "imap://h%zz", "imap://h%4", "imap://u{secret}@h"));

}  // namespace
}  // namespace kvr::config
