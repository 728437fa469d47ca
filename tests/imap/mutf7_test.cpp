/*
 * Converts mailbox names from UTF-8 to IMAP's modified UTF-7 and back. One table is checked in
 * both directions, INBOX is tried in mixed case, and input that cannot be converted must give a
 * result without a value.
 */
#include "imap/mutf7.h"

#include <gtest/gtest.h>

namespace kvr::imap {
namespace {

struct Pair {
  const char* utf8;
  const char* wire;
};

TEST(Mutf7Test, EncodesAndDecodesBothWays) {
  const Pair cases[] = {
      {"Calendar", "Calendar"},
      {"Kalender/\xc3\x9c"
       "bersicht",
       "Kalender/&ANw-bersicht"},
      {"\xc3\xa9v\xc3\xa9nements", "&AOk-v&AOk-nements"},
      {"A&B", "A&-B"},
      {"\xe5\x8f\xb0\xe5\x8c\x97", "&U,BTFw-"},
      {"\xf0\x9f\x98\x80", "&2D3eAA-"},  // outside the BMP: a surrogate pair
      {"~peter/Mail", "~peter/Mail"},
      {"", ""},
  };
  for (const Pair& p : cases) {
    auto enc = EncodeMailbox(p.utf8);
    ASSERT_TRUE(enc.has_value()) << p.utf8;
    EXPECT_EQ(*enc, p.wire);
    auto dec = DecodeMailbox(p.wire);
    ASSERT_TRUE(dec.has_value()) << p.wire;
    EXPECT_EQ(*dec, p.utf8);
  }
}

TEST(Mutf7Test, InboxInAnyCaseIsInbox) {
  for (const char* s : {"inbox", "Inbox", "INBOX", "iNbOx"}) {
    EXPECT_EQ(EncodeMailbox(s).value(), "INBOX");
    EXPECT_EQ(DecodeMailbox(s).value(), "INBOX");
  }
  // Only the whole name is folded; as a parent, inbox keeps its case.
  EXPECT_EQ(DecodeMailbox("inbox/Sub").value(), "inbox/Sub");
}

TEST(Mutf7Test, RejectsMalformedInput) {
  // In order: no closing -, a character outside the base64 alphabet, 12 bits where a unit needs
  // 16, a lone high surrogate (D83D) and a lone low one (DE00).
  for (const char* bad : {"&AOk", "&A*k-", "&AO-", "&2D0-", "&3gA-"}) {
    EXPECT_FALSE(DecodeMailbox(bad).has_value()) << bad;
  }
  EXPECT_FALSE(EncodeMailbox("\xc3").has_value());
  EXPECT_FALSE(EncodeMailbox("\xed\xa0\x80").has_value());  // encoded surrogate
}

}  // namespace
}  // namespace kvr::imap
