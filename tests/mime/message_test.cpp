/*
 * Checks HeaderMap, Message, DateTime and the boundary generator, mostly against literal expected
 * text, so that a single changed byte in the output fails a test. Names are canonicalised on their
 * way into a HeaderMap, which groups values by name; a Message writes that map followed by its
 * body or its parts. The text of GetBody is what CalculateHash digests and what GetMessage places
 * after the header, with the closing delimiter added only there. Get also writes a source
 * reference built from uid and hash into the message's own header, so it changes the object it is
 * called on.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>

#include "mime/message.h"
#include "support/failing_random.h"

namespace kvr::mime {
namespace {

// Computes the digest straight from OpenSSL so that CalculateHash is compared with a second route
// to the same value. Each byte gives two lower-case digits, high half first: 0x9a becomes "9a".
std::string Md5Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

TEST(CanonicalHeaderKeyTest, Cases) {
  struct Case {
    std::string in, out;
  };
  // Only "-" starts a new capitalised word; other token characters do not, so "a_b.c" becomes
  // "A_b.c". Letters after the first of a word are lowered, which turns "MIME" into "Mime". A
  // single byte outside the token set leaves the whole name untouched, not just the word it stands
  // in.
  for (const Case& c : std::vector<Case>{
           {"content-type", "Content-Type"},
           {"CONTENT-TYPE", "Content-Type"},
           {"MIME-Version", "Mime-Version"},
           {"X-MAPI-Message-Class", "X-Mapi-Message-Class"},
           {"x-zykmigrator-sourceref", "X-Zykmigrator-Sourceref"},
           {"a_b.c", "A_b.c"},
           {"--x", "--X"},
           {"1-a", "1-A"},
           {"Foo Bar", "Foo Bar"},  // space: not a token, kept as given
           {"foo@bar", "foo@bar"},  // "@" is no token character
           {"caf\xc3\xa9", "caf\xc3\xa9"},
           {"", ""},
       }) {
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.out) << c.in;
  }
}

TEST(HeaderMapTest, LookupAddDeleteCanonicalise) {
  HeaderMap h;
  EXPECT_EQ(h.Get("Subject"), "");
  // Get answers an absent name with an empty string, the same as a field with an empty value;
  // Values (null) and Has tell the two apart.
  EXPECT_EQ(h.Values("Subject"), nullptr);
  h.Add("received", "first");
  h.Add("Subject", "s");
  h.Add("RECEIVED", "second");
  h.Add("Foo Bar", "odd");
  EXPECT_EQ(h.Get("Received"), "first");
  ASSERT_NE(h.Values("received"), nullptr);
  EXPECT_EQ(*h.Values("received"), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(h.Get("Foo Bar"), "odd");
  EXPECT_FALSE(h.Has("foo bar"));  // non-token names are matched exactly

  // Iteration follows the first Add of each name. The second "RECEIVED" joins the entry made by
  // "received", so three names remain from four adds.
  std::vector<std::string> names;
  for (const auto& f : h) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Received", "Subject", "Foo Bar"}));

  h.Del("RECEIVED");
  EXPECT_FALSE(h.Has("Received"));
  EXPECT_EQ(h.size(), 2u);
  // A deleted name keeps neither its values nor its place: added again, it comes last and holds
  // only the new value.
  h.Add("received", "again");
  names.clear();
  for (const auto& f : h) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Subject", "Foo Bar", "Received"}));
  EXPECT_EQ(*h.Values("Received"), (std::vector<std::string>{"again"}));
}

TEST(HeaderMapTest, EqualityIgnoresNameOrderNotValueOrder) {
  HeaderMap a, b, c;
  a.Add("A", "1");
  a.Add("B", "2");
  a.Add("B", "3");
  b.Add("b", "2");
  b.Add("a", "1");
  b.Add("b", "3");
  c.Add("A", "1");
  c.Add("B", "3");
  c.Add("B", "2");
  // Both maps hold B as 2, 3 although b was filled in another name order; c holds B as 3, 2 and so
  // differs.
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // Now c lacks a name that a has, which must count as a difference even though the remaining
  // field matches.
  c.Del("B");
  EXPECT_NE(a, c);
}

// Random adds, deletes and lookups on a map large enough to use its index,
// checked against a plain list of (canonical name, values).
TEST(HeaderMapTest, MatchesModelWhenLarge) {
  // The fixed seed replays the same operations on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i) names.push_back("x-field-" + std::to_string(i));
  names.push_back("Odd Name");
  // Upper-cases about half of the lower-case letters. For the "x-field-" names this changes
  // nothing after canonicalising, but each spelling of "Odd Name" is a distinct name because its
  // space rules out canonical form.
  auto random_case = [&](std::string s) {
    for (char& c : s) {
      if (rng() % 2 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
  };
  HeaderMap h;
  std::vector<std::pair<std::string, std::vector<std::string>>> model;
  // The model looks names up through CanonicalHeaderKey, so this test relies on that function
  // being right; its own cases are checked separately above.
  auto find = [&](const std::string& name) {
    std::string key = CanonicalHeaderKey(name);
    return std::find_if(model.begin(), model.end(), [&](const auto& f) { return f.first == key; });
  };
  for (int op = 0; op < 3000; ++op) {
    std::string name = random_case(names[rng() % names.size()]);
    // Two of the four outcomes add and one deletes, so the map tends to grow. The operation number
    // serves as the value, which makes every added value unique and exposes any mix-up in order.
    switch (rng() % 4) {
      case 0:
      case 1: {
        std::string value = std::to_string(op);
        h.Add(name, value);
        auto it = find(name);
        if (it == model.end()) {
          model.emplace_back(CanonicalHeaderKey(name), std::vector<std::string>{value});
        } else {
          it->second.push_back(value);
        }
        break;
      }
      case 2:
        h.Del(name);
        // Erasing from the vector keeps the order of the rest, which is the order the map must
        // show when it is iterated at the end.
        if (auto it = find(name); it != model.end()) model.erase(it);
        break;
      default: {
        auto it = find(name);
        ASSERT_EQ(h.Get(name), it == model.end() ? "" : it->second.front()) << name;
        ASSERT_EQ(h.Has(name), it != model.end()) << name;
      }
    }
    ASSERT_EQ(h.size(), model.size());
  }
  // The sizes were equal after the last operation, so model[i] stays in range while the two are
  // walked side by side.
  std::size_t i = 0;
  for (const auto& f : h) {
    EXPECT_EQ(f.name, model[i].first);
    EXPECT_EQ(f.values, model[i].second);
    ++i;
  }
  EXPECT_GE(model.size(), 16u);  // the index was in use
}

// Builds a part through HeaderMap::Add, so names given here are canonicalised and a repeated name
// collects its values in the order listed.
Message Part(std::vector<std::pair<std::string, std::string>> fields, std::string body) {
  Message p;
  for (auto& [k, v] : fields) p.header.Add(k, v);
  p.body = std::move(body);
  return p;
}

TEST(MessageTest, SinglePartSerialisation) {
  Message m;
  m.header.Add("Subject", "x");
  m.body = "abc";
  EXPECT_FALSE(m.IsMultipart());
  // The header text carries no line end of its own; GetMessage supplies the two CR LF pairs
  // between header and body.
  EXPECT_EQ(m.GetHeader(), "Subject: x");
  EXPECT_EQ(m.GetBody(), "abc");
  EXPECT_EQ(m.GetMessage(), "Subject: x\r\n\r\nabc");

  // The separator is written even without any field: 4 bytes of CR LF CR LF plus 3 of body give
  // the size of 7.
  Message empty;
  empty.body = "abc";
  EXPECT_EQ(empty.GetHeader(), "");
  EXPECT_EQ(empty.GetMessage(), "\r\n\r\nabc");
  EXPECT_EQ(empty.MessageSize(), 7u);
}

TEST(MessageTest, MultipartSerialisation) {
  Message m;
  m.header.Add("Content-Type", "multipart/alternative; boundary=B");
  m.boundary = "B";
  m.body = "ignored when there are parts";
  m.parts.push_back(Part({{"Content-Type", "text/plain"}}, "body 1"));
  m.parts.push_back(Part({{"Content-Type", "text/html"}, {"Content-Disposition", "inline"}}, "body 2"));
  // Parts are written one level deep, so a part's own parts leave no trace in the expected text.
  m.parts[1].parts.push_back(Part({{"X", "nested"}}, "not written"));
  // Part fields are sorted by name: Content-Disposition comes out before Content-Type although it
  // was added second. The text stops after the last part's body, without CR LF or closing
  // delimiter.
  const std::string body =
      "--B\r\nContent-Type: text/plain\r\n\r\nbody 1\r\n"
      "--B\r\nContent-Disposition: inline\r\nContent-Type: text/html\r\n\r\nbody 2";
  EXPECT_TRUE(m.IsMultipart());
  EXPECT_EQ(m.GetBody(), body);
  EXPECT_EQ(m.GetMessage(),
            "Content-Type: multipart/alternative; boundary=B\r\n\r\n" + body + "\r\n--B--\r\n");
  // A literal digest ties the hash to this exact body layout; comparing two results of the same
  // code would let both drift together.
  EXPECT_EQ(m.CalculateHash().value(), "06491b1c432bb33438ff5a400df92a87");
  // APPEND announces MessageSize() and streams the pieces: they must agree.
  EXPECT_EQ(m.MessageSize(), m.GetMessage().size());
  std::vector<std::string_view> pieces;
  m.WriteMessage([&](std::string_view piece) { pieces.push_back(piece); });
  // Only addresses are compared here, so the check does not depend on the bytes behind a piece
  // staying valid after the callback.
  EXPECT_TRUE(std::any_of(pieces.begin(), pieces.end(), [&](std::string_view p) {
    return p.data() == m.parts[1].body.data();
  })) << "a part body is handed over in place, not copied";
}

TEST(MessageTest, RepeatedNamesTopLevelOncePartEveryValue) {
  Message m;
  m.header.Add("Received", "one");
  m.header.Add("Received", "two");
  // At the top level only the first value of a repeated name is written, unlike in a part, where
  // each value gets its own line.
  EXPECT_EQ(m.GetHeader(), "Received: one");

  m.boundary = "";  // used as stored, even empty
  m.parts.push_back(Part({{"zeta", "z"}, {"Received", "a"}, {"received", "b"}, {"alpha beta", "c"}}, ""));
  // Byte order: upper-case before lower-case; values of a name in order.
  EXPECT_EQ(m.GetBody(), "--\r\nReceived: a\r\nReceived: b\r\nZeta: z\r\nalpha beta: c\r\n\r\n");
  // With an empty boundary the delimiter shrinks to "--" and the closing one to "----". The empty
  // part body explains the three CR LF pairs in a row before it.
  EXPECT_EQ(m.GetMessage(),
            "Received: one\r\n\r\n--\r\nReceived: a\r\nReceived: b\r\nZeta: z\r\nalpha beta: "
            "c\r\n\r\n\r\n----\r\n");
}

TEST(MessageTest, GetStampsOneSourceReference) {
  Message m;
  m.header.Add("Subject", "x");
  m.header.Add("x-zykmigrator-sourceref", "OUID-9 HASH-old");
  m.header.Add("X-Zykmigrator-Sourceref", "OUID-9 HASH-older");
  m.uid = 1234;
  m.body = "abc";
  // The stamp uses the stored hash, so it is filled in first; the digest expected below is that of
  // "abc".
  m.hash = m.CalculateHash().value();
  // Calling twice shows that the stamp replaces earlier source references, including the two added
  // above under different spellings, instead of piling up.
  std::string first = m.Get();
  std::string second = m.Get();
  EXPECT_EQ(first, second);
  ASSERT_NE(m.header.Values(kSourceRefHeader), nullptr);
  EXPECT_EQ(*m.header.Values(kSourceRefHeader),
            std::vector<std::string>{"OUID-1234 HASH-900150983cd24fb0d6963f7d28e17f72"});
  EXPECT_EQ(first, m.GetMessage());
  EXPECT_NE(first.find("\r\nX-Zykmigrator-Sourceref: OUID-1234 HASH-900150983cd24fb0d6963f7d28e17f72"),
            std::string::npos)
      << first;

  // A default message still gets a stamp, with uid 0 and nothing after "HASH-".
  Message zero;
  zero.AddZykHeader();
  EXPECT_EQ(zero.header.Get("X-Zykmigrator-Sourceref"), "OUID-0 HASH-");
  EXPECT_EQ(zero.hash, "");  // AddZykHeader never computes the hash
}

TEST(MessageTest, HashCoversBodyOnly) {
  Message empty;
  EXPECT_EQ(empty.CalculateHash().value(), "d41d8cd98f00b204e9800998ecf8427e");

  Message a;
  a.boundary = "B";
  a.parts.push_back(Part({{"Content-Type", "text/plain"}, {"X-A", "1"}}, "same"));
  // The explicit length of 8 keeps the bytes after the NUL, which a plain C string would cut off
  // at "bin".
  a.parts.push_back(Part({}, std::string("bin\0ary\r", 8)));
  Message b = a;
  a.header.Add("Subject", "one");
  b.header.Add("Subject", "two");
  b.header.Add("Date", "Mon, 1 Jan 2024 00:00:00 +0000");
  EXPECT_EQ(a.CalculateHash().value(), b.CalculateHash().value());
  EXPECT_EQ(a.CalculateHash().value(), Md5Hex(a.GetBody()));

  // Swapping the final CR for LF must change the digest: line ends are hashed as they are, not
  // normalised.
  b.parts[1].body.back() = '\n';
  EXPECT_NE(a.CalculateHash().value(), b.CalculateHash().value());
  // Copying a again undoes the byte change, so the boundary is the only difference left. It counts
  // because the delimiters are part of the body text.
  b = a;
  b.boundary = "C";
  EXPECT_NE(a.CalculateHash().value(), b.CalculateHash().value());
}

TEST(MessageTest, GenerateBoundaryForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    auto made = GenerateBoundary();
    ASSERT_TRUE(made.has_value()) << made.error();
    const std::string& b = *made;
    // A prefix of 10 characters, 49 lower-case hex digits and a suffix of 10 make 69; the substr
    // below picks out the middle.
    ASSERT_EQ(b.size(), 69u) << b;
    EXPECT_TRUE(b.starts_with("===zykora=")) << b;
    EXPECT_TRUE(b.ends_with("=zykora===")) << b;
    for (char c : b.substr(10, 49)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << b;
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 16u);
}

// Without random bytes no boundary is made: an error, never a predictable
// boundary. (CalculateHash's "MD5 is not available" has no such test: MD5 is
// built into every OpenSSL 3 this program loads.)
TEST(MessageTest, GenerateBoundaryFailsWithoutRandomBytes) {
  test::FailingRandom failing;
  auto made = GenerateBoundary();
  // The streamed *made is evaluated only if the assertion fails, which is exactly when there is a
  // value to read.
  ASSERT_FALSE(made.has_value()) << *made;
  EXPECT_EQ(made.error().message, "Failed to read random bytes for a boundary");
}

TEST(DateTimeTest, InternalDate) {
  using namespace std::chrono;
  DateTime zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.InternalDate(), "01-Jan-0001 00:00:00 +0000");

  DateTime d;
  // utc holds the instant and offset the seconds east of UTC, applied only when printing. 19:05:07
  // with -18000 prints as 14:05:07; with +19800 it passes midnight and prints as 00:35:07 on the
  // next day.
  d.utc = sys_days{2024y / March / 6} + 19h + 5min + 7s;
  d.offset = -(5 * 3600);
  EXPECT_FALSE(d.IsZero());
  EXPECT_EQ(d.InternalDate(), "06-Mar-2024 14:05:07 -0500");
  d.offset = 5 * 3600 + 30 * 60;
  EXPECT_EQ(d.InternalDate(), "07-Mar-2024 00:35:07 +0530");
}

}  // namespace
}  // namespace kvr::mime
