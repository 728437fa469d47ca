// The IMAP client against a real Dovecot started by scripts/dovecot-start
// (CTest fixture "dovecot"). Each test works in folders of its own, so the
// tests may run in parallel against the one server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>

#include "imap/client.h"
#include "importer/copy_index.h"
#include "importer/protocol.h"
#include "importer/session.h"
#include "zykimap/connection.h"

namespace kvr::imap {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// SetUp looks in this directory for the marker file "unavailable", and Ports() reads the file
// "ports" from it. Both paths are fixed when the test is compiled.
const std::string kDir = KVR_DOVECOT_DIR;
const std::string kCa = KVR_TEST_CA_DIR;

// Splits each KEY=value line at its first '=', so a value may itself contain one; lines without
// '=' are skipped. If the file is missing, the first getline fails and the map stays empty, which
// SetUp reports through its check of IMAP_PORT.
std::map<std::string, std::string> Ports() {
  std::map<std::string, std::string> out;
  std::ifstream in(kDir + "/ports");
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// Seconds since the epoch of an INTERNALDATE ("dd-Mon-yyyy hh:mm:ss +zzzz").
long long UtcSeconds(const std::string& d) {
  static const std::string kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::tm tm{};
  char mon[4] = {};
  int zone = 0;
  // All seven fields must convert, otherwise the result is -1. "%3s" stores three letters and a
  // terminating NUL, which is why mon has four bytes.
  if (std::sscanf(d.c_str(), "%d-%3s-%d %d:%d:%d %d", &tm.tm_mday, mon, &tm.tm_year, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &zone) != 7) {
    return -1;
  }
  // The offset divided by three is the zero-based month that tm wants: "Mar" is found at 6, so
  // tm_mon becomes 2.
  tm.tm_mon = static_cast<int>(kMonths.find(mon) / 3);
  tm.tm_year -= 1900;
  int sign = zone < 0 ? -1 : 1;
  zone *= sign;
  // timegm reads the fields as UTC, so the time zone of the machine plays no part, and the zone
  // offset is then subtracted. The zone was read as a plain decimal number: +0100 is 100, giving 1
  // hour and 0 minutes, so 10:11:12 +0100 becomes 09:11:12 UTC.
  return static_cast<long long>(timegm(&tm)) - sign * ((zone / 100) * 3600 + (zone % 100) * 60);
}

// Gives each test the server's ports and a trace of its own. Opts() hands out a trace callback
// that holds a pointer to the fixture, so a client must not outlive it; the tests keep their
// clients as locals of the test body, which are gone before the fixture is.
class DovecotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before the ports are read, because a machine without Dovecot should skip and not
    // fail. GTEST_SKIP returns from SetUp, and the test body is then not run.
    if (access((kDir + "/unavailable").c_str(), F_OK) == 0) {
      GTEST_SKIP() << "Dovecot not available here (scripts/dovecot-start said why)";
    }
    ports_ = Ports();
    ASSERT_FALSE(ports_["IMAP_PORT"].empty()) << "no " << kDir << "/ports: did the dovecot fixture run?";
    // Set again before each test, since StarttlsAndImplicitTlsVerifyTheServer points the variable
    // at another CA and would otherwise spoil later tests in the same process.
    setenv("SSL_CERT_FILE", (kCa + "/ca.pem").c_str(), 1);
  }

  ConnectOptions Opts(bool tls, std::string host = "localhost") {
    ConnectOptions c;
    c.host = std::move(host);
    c.tls = tls;
    c.port = ports_[tls ? "IMAPS_PORT" : "IMAP_PORT"];
    c.trace = [this](std::string_view l) { trace_ += std::string(l) + "\n"; };
    return c;
  }

  // Returns null after recording the failure, because ASSERT macros cannot be used in a function
  // that returns a value. Callers therefore check the pointer before they use it.
  std::unique_ptr<Client> Login(bool tls = false) {
    auto c = Client::Connect(Opts(tls));
    // The streamed c.error() is evaluated only when the check fails, so error() is not called on a
    // result that holds a client.
    EXPECT_TRUE(c.has_value()) << c.error();
    if (!c) return nullptr;
    auto ok = (*c)->Login("u1@example.com", "secret");
    EXPECT_TRUE(ok.has_value()) << ok.error();
    return std::move(*c);
  }

  // A fresh folder for this test (created, emptied if it survived a rerun).
  void Fresh(Client& c, const std::string& name) {
    (void)c.Create(name);
    // The result of Create is dropped because the folder may exist from an earlier run; whether
    // the folder can be used is decided here. A failed ASSERT leaves this helper only, not the
    // calling test.
    ASSERT_TRUE(c.Select(name).has_value());
    // In an empty folder "1:*" names no message, so the STORE is sent only when there is something
    // to flag. Expunge then removes what carries \Deleted.
    if (c.selected()->exists > 0) {
      ASSERT_TRUE(c.Execute(Command{"STORE",
                                    {Arg::Atom("1:*"), Arg::Atom("+FLAGS.SILENT"),
                                     Arg::List({Arg::Atom("\\Deleted")})}})
                      .has_value());
      ASSERT_TRUE(c.Expunge().has_value());
    }
  }

  std::map<std::string, std::string> ports_;
  std::string trace_;
};

TEST_F(DovecotTest, StarttlsAndImplicitTlsVerifyTheServer) {
  // With false the client connects to the plain port and must have upgraded by the time Connect
  // returns, as IsTls shows. A server no longer offers STARTTLS inside TLS, so its absence means
  // that the capabilities are those given after the handshake.
  for (bool tls : {false, true}) {
    auto c = Client::Connect(Opts(tls));
    ASSERT_TRUE(c.has_value()) << c.error();
    EXPECT_TRUE((*c)->IsTls());
    EXPECT_FALSE((*c)->HasCapability("STARTTLS"));
    ASSERT_TRUE((*c)->Login("u1@example.com", "secret").has_value());
    EXPECT_EQ((*c)->state(), State::kAuthenticated);
    ASSERT_TRUE((*c)->Logout().has_value());
  }
  // 127.0.0.2 is loopback too, but not a name the certificate holds.
  for (bool tls : {false, true}) {
    auto c = Client::Connect(Opts(tls, "127.0.0.2"));
    ASSERT_FALSE(c.has_value()) << "tls=" << tls;
    EXPECT_EQ(c.error().kind, ErrorKind::kTls);
  }
  // The host name is right again in this round and only the issuer is wrong, so the failure must
  // come from checking the chain and not from comparing names.
  setenv("SSL_CERT_FILE", (kCa + "/other-ca.pem").c_str(), 1);
  for (bool tls : {false, true}) {
    auto c = Client::Connect(Opts(tls));
    ASSERT_FALSE(c.has_value()) << "tls=" << tls;
    EXPECT_EQ(c.error().kind, ErrorKind::kTls);
    EXPECT_THAT(c.error().message, HasSubstr("certificate verify failed"));
  }
}

TEST_F(DovecotTest, RefusedLoginCarriesTheServerText) {
  auto c = Client::Connect(Opts(false));
  ASSERT_TRUE(c.has_value()) << c.error();
  auto r = (*c)->Login("u1@example.com", "not-the-secret");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kNo);
  EXPECT_THAT(r.error().message, HasSubstr("Authentication failed"));
  EXPECT_THAT(r.error().message, Not(HasSubstr("not-the-secret")));
  // The trace is searched as well as the error text, because a password could leak through either
  // one.
  EXPECT_THAT(trace_, Not(HasSubstr("not-the-secret")));
  EXPECT_EQ((*c)->state(), State::kNotAuthenticated);
}

TEST_F(DovecotTest, AppendedBytesComeBackIdentical) {
  auto c = Login(true);
  ASSERT_NE(c, nullptr);
  Fresh(*c, "t-bytes");
  // Bytes that are not valid UTF-8, a lone CR and a line starting with a tab would each be altered
  // by a charset conversion or by tidying of line ends. The comparison at the end is therefore
  // made on the whole string.
  const std::string msg =
      "From: a@example.com\r\nSubject: =?UTF-8?Q?K=C3=A4se?=\r\n\r\n"
      "8-bit: K\xc3\xa4se \xff\xfe\r\nbare CR\r inside\r\n\tindented\r\n\r\n";
  // The last number is the zone in minutes east of UTC: 10:11:12 at +60 is the 09:11:12 +0000
  // expected below.
  auto ap = c->Append("t-bytes", {"\\Seen"}, InternalDate{2024, 3, 5, 10, 11, 12, 60}, msg);
  ASSERT_TRUE(ap.has_value()) << ap.error();
  ASSERT_TRUE(c->Select("t-bytes").has_value());
  EXPECT_EQ(c->selected()->exists, 1u);
  std::string body, date;
  // PEEK keeps the fetch from setting \Seen. The server leaves that word out of its answer, so the
  // item is looked up as "BODY[]".
  auto f = c->Fetch("1:*", "UID BODY.PEEK[] INTERNALDATE", [&](Response& r) {
    auto v = ParseFetch(r);
    ASSERT_TRUE(v.has_value());
    if (const Value* b = v->Item("BODY[]")) body = b->text;
    if (const Value* d = v->Item("INTERNALDATE")) date = d->text;
  });
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(body, msg);
  // The server may render the date in its own zone: compare the instant.
  EXPECT_EQ(UtcSeconds(date), UtcSeconds("05-Mar-2024 09:11:12 +0000")) << date;
}

TEST_F(DovecotTest, HeaderSearchHonoursTheTrailingBlank) {
  auto c = Login();
  ASSERT_NE(c, nullptr);
  Fresh(*c, "t-search");
  // "OUID-1" is a prefix of every other reference here, and a header search matches substrings.
  // Without the blank after the number, a search for source 1 would return all four messages.
  for (const char* ref : {"OUID-1 HASH-a", "OUID-12 HASH-b", "OUID-123 HASH-c", "OUID-12 HASH-d"}) {
    std::string m = std::string("X-Zykmigrator-Sourceref: ") + ref + "\r\nSubject: s\r\n\r\nx\r\n";
    ASSERT_TRUE(c->Append("t-search", {}, std::nullopt, m).has_value());
  }
  ASSERT_TRUE(c->Select("t-search").has_value());
  struct Case {
    std::string key;
    std::vector<std::uint32_t> uids;
  };
  // The expected UIDs are those of a newly created folder, where the appends get 1 to 4 in order.
  // "OUID-12 " finds 2 and 4 but not 3, where a '3' stands in place of the blank. A key without a
  // match gives an empty list and no error, and letter case does not matter.
  for (const Case& k :
       {Case{"OUID-12 ", {2, 4}}, Case{"OUID-1 ", {1}}, Case{"OUID-7 ", {}}, Case{"ouid-123 ", {3}}}) {
    auto r = c->UidSearchHeader("X-Zykmigrator-Sourceref", k.key);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, k.uids) << "'" << k.key << "'";
  }

  // EXPUNGE reports sequence numbers, and UID 2 is also the second message, hence the 2 below. The
  // messages behind it move up by one but keep their UIDs, so the remaining copy of OUID-12 is
  // still found as 4.
  ASSERT_TRUE(c->UidStore("2", "+FLAGS.SILENT", {"\\Deleted"}).has_value());
  auto ex = c->Expunge();
  ASSERT_TRUE(ex.has_value()) << ex.error();
  ASSERT_EQ(ex->data.size(), 1u);
  EXPECT_EQ(ex->data[0].number, 2u);
  EXPECT_EQ(c->selected()->exists, 3u);
  EXPECT_EQ(c->UidSearchHeader("X-Zykmigrator-Sourceref", "OUID-12 ").value(), std::vector<std::uint32_t>{4});
}

TEST_F(DovecotTest, PipelinedAppendsAndTheOneLookUpAgreeWithSearch) {
  auto c = Login();
  ASSERT_NE(c, nullptr);
  // With LITERAL+ a client may send a message body without waiting for the server's go-ahead,
  // which is what lets many APPENDs go out back to back.
  ASSERT_TRUE(c->HasCapability("LITERAL+"));
  Fresh(*c, "t-pipeline");
  // Forty APPENDs in flight at once; the 17th names a folder that does not
  // exist and alone fails. The references include look-alikes and folds.
  std::vector<std::string> messages;
  // Every tenth reference is in lower case, such as "ouid-1 HASH-x10" for k = 10. The others are
  // folded after the number: k = 14 gives "OUID-1", a line break and " HASH-h14". Both belong to
  // source UID 1, so the index has to unfold headers and ignore case to agree with the search.
  for (int k = 1; k <= 40; ++k) {
    std::string ref = k % 10 == 0 ? "ouid-" + std::to_string(k / 10) + " HASH-x" + std::to_string(k)
                                  : "OUID-" + std::to_string(k % 13) + "\r\n HASH-h" + std::to_string(k);
    messages.push_back("X-Zykmigrator-Sourceref: " + ref + "\r\nSubject: " + std::to_string(k) +
                       "\r\n\r\nbody " + std::to_string(k) + "\r\n");
  }
  std::vector<LiteralSource> literals;
  // Each source refers to its string in messages and does not copy it. The vector must be complete
  // before this loop, since a later push_back could move the strings, and it must live until the
  // appends are sent.
  for (const std::string& m : messages) literals.push_back({m.size(), [&m](const auto& sink) { sink(m); }});
  std::vector<std::string> tags;
  for (std::size_t k = 0; k < literals.size(); ++k) {
    auto tag =
        c->Begin(AppendCommand(k == 16 ? "t-pipeline-missing" : "t-pipeline", {}, std::nullopt, literals[k]));
    ASSERT_TRUE(tag.has_value()) << tag.error();
    tags.push_back(*tag);
  }
  EXPECT_EQ(c->InFlight(), 40u);
  // The test comes before the decrement, so the body sees 39 down to 0 and the unsigned counter
  // does not wrap inside it.
  for (std::size_t k = tags.size(); k-- > 0;) {  // awaited in reverse: completions are kept
    auto done = c->Await(tags[k]);
    EXPECT_EQ(done.has_value(), k != 16) << k;
  }
  EXPECT_EQ(c->InFlight(), 0u);

  // The look-up of the whole folder, sent right behind its SELECT, names
  // the same copies as a header search per source UID.
  auto select = c->BeginSelect("t-pipeline");
  ASSERT_TRUE(select.has_value()) << select.error();
  auto fetch = c->Begin(importer::CopyIndexCommand());
  ASSERT_TRUE(fetch.has_value()) << fetch.error();
  auto status = c->AwaitSelect(*select);
  ASSERT_TRUE(status.has_value()) << status.error();
  // Forty appends less the one that was refused.
  EXPECT_EQ(status->exists, 39u);
  importer::CopyIndex index;
  auto looked = c->Await(*fetch, importer::CopyIndexReader(index));
  ASSERT_TRUE(looked.has_value()) << looked.error();
  // Source UID 0 comes from k = 13, 26 and 39, while 13 is used by no message, so the loop also
  // compares an empty answer. The order of the copies counts too.
  for (std::uint32_t uid = 0; uid <= 13; ++uid) {
    auto searched = c->UidSearchHeader("X-Zykmigrator-Sourceref", "OUID-" + std::to_string(uid) + " ");
    ASSERT_TRUE(searched.has_value()) << searched.error();
    EXPECT_EQ(index.Copies(uid), *searched) << "OUID-" << uid;
  }
}

TEST_F(DovecotTest, FolderReadSentWithTheSelectFindsNothingInAnEmptyFolder) {
  auto c = Login();
  ASSERT_NE(c, nullptr);
  Fresh(*c, "t-empty");
  for (std::string_view items : {importer::kUidsOnly, importer::kWholeItems}) {
    auto select = c->BeginSelect("t-empty");
    ASSERT_TRUE(select.has_value()) << select.error();
    importer::SourceFolder folder;
    folder.items = std::string(items);
    // Sent before the SELECT is answered, so the client cannot yet know that "1:*" will meet an
    // empty folder. FetchAll has to treat whatever the server says to that as no messages, and
    // must leave no command in flight.
    folder.begun = c->Begin(FetchCommand("1:*", items)).value();
    auto status = c->AwaitSelect(*select);
    ASSERT_TRUE(status.has_value()) << status.error();
    folder.status = *status;
    EXPECT_EQ(folder.status.exists, 0u);
    int responses = 0;
    auto read = importer::FetchAll(*c, folder, items, [&](Response&) { ++responses; });
    EXPECT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(responses, 0);
    EXPECT_EQ(c->InFlight(), 0u);
    EXPECT_TRUE(c->Noop().has_value());  // the connection goes on
  }
}

TEST_F(DovecotTest, NonAsciiFolderIsCreatedAndListed) {
  auto c = Login();
  ASSERT_NE(c, nullptr);
  const std::string name = "t-\xc3\x89v\xc3\xa9nements/Kalender \xe6\x97\xa5";
  auto cr = c->Create(name);
  // A rerun finds the folder already there, so an "exists" refusal counts as success.
  ASSERT_TRUE(cr.has_value() || cr.error().message.find("exists") != std::string::npos) << cr.error();
  // "*" also matches across the hierarchy separator, which this name needs. Folders of other tests
  // match the pattern as well, so the check is for containment and not equality.
  auto list = c->List("", "t-*");
  ASSERT_TRUE(list.has_value()) << list.error();
  std::vector<std::string> names;
  for (const Response& r : list->data) names.push_back(ParseList(r).value().name);
  EXPECT_THAT(names, ::testing::Contains(name));
  auto sel = c->Select(name);
  ASSERT_TRUE(sel.has_value()) << sel.error();
  EXPECT_EQ(c->selected()->name, name);
}

TEST_F(DovecotTest, StreamingFetchOfTwoThousandMessages) {
  auto c = Login();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->HasCapability("LITERAL+"));
  Fresh(*c, "t-stream");
  const int kCount = 2000;
  for (int i = 0; i < kCount; ++i) {
    std::string m =
        "Subject: item " + std::to_string(i) + "\r\n\r\n" + std::string(200 + i % 50, 'x') + "\r\n";
    ASSERT_TRUE(c->Append("t-stream", {}, std::nullopt, m).has_value()) << i;
  }
  ASSERT_EQ(c->Select("t-stream")->exists, static_cast<std::uint32_t>(kCount));
  int seen = 0;
  std::uint32_t last_uid = 0;
  auto f = c->Fetch("1:*", "UID BODY[]", [&](Response& r) {
    auto v = ParseFetch(r);
    ASSERT_TRUE(v.has_value());
    // Fetching BODY[] without PEEK sets \Seen, and the server may report that in a FETCH response
    // of its own, without a body. Such responses must not advance the counter.
    if (!v->body) return;  // a flag update
    ASSERT_TRUE(v->uid.has_value());
    EXPECT_GT(*v->uid, last_uid);
    last_uid = *v->uid;
    // The line end after the number is part of the match, otherwise "item 1" would also accept
    // "item 10".
    EXPECT_THAT(v->body->text, HasSubstr("Subject: item " + std::to_string(seen) + "\r\n"));
    ++seen;
  });
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(seen, kCount);
  // Responses handed to the callback are not kept in the result as well, so a large folder does
  // not pile up in memory.
  EXPECT_TRUE(f->data.empty());
}

TEST_F(DovecotTest, IdReplyAndVendorListOptionRefused) {
  auto c = Client::Connect(Opts(false));
  ASSERT_TRUE(c.has_value()) << c.error();
  // The connection takes over the client, so from here on it is reached through custom->client().
  auto custom = zykimap::NewConnection(std::move(*c));
  auto id = custom->GetID();
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_EQ((*id)["name"], "Kerio Connect");
  EXPECT_EQ((*id)["version"], "9.2.4");
  ASSERT_TRUE(custom->client().Login("u1@example.com", "secret").has_value());
  // The refusal must come back as BAD, and the plain listing after it shows that the connection is
  // still usable.
  auto xall = custom->ListExtended("X-ALL", "", "*");
  ASSERT_FALSE(xall.has_value());
  EXPECT_EQ(xall.error().kind, ErrorKind::kBad);
  auto plain = custom->ListExtended("", "", "*");
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_FALSE(plain->data.empty());
}

TEST_F(DovecotTest, MasterUserLogsInForTheUser) {
  // A folder the master user's session creates is the user's own.
  const std::string folder = "Made by admin " + std::to_string(::getpid());
  for (bool begun : {false, true}) {
    SCOPED_TRACE(begun ? "sent ahead (SASL-IR)" : "one command");
    auto c = Client::Connect(Opts(false));
    ASSERT_TRUE(c.has_value()) << c.error();
    ASSERT_TRUE((*c)->HasCapability("AUTH=PLAIN"));
    if (begun) {
      ASSERT_TRUE((*c)->HasCapability("SASL-IR"));
      // With SASL-IR the credentials travel in the AUTHENTICATE command itself, so it can be sent
      // without waiting for a prompt. The user to act for comes first, then the account whose
      // password is given.
      auto tag = (*c)->BeginAuthenticatePlain("u1@example.com", "mig-admin", "master-secret");
      ASSERT_TRUE(tag.has_value()) << tag.error();
      auto done = (*c)->AwaitLogin(*tag);
      ASSERT_TRUE(done.has_value()) << done.error();
    } else {
      auto done = (*c)->AuthenticatePlain("u1@example.com", "mig-admin", "master-secret");
      ASSERT_TRUE(done.has_value()) << done.error();
    }
    (void)(*c)->Create(folder + (begun ? " 2" : " 1"));
    EXPECT_THAT(trace_, Not(HasSubstr("master-secret")));
  }
  auto user = Login();
  ASSERT_TRUE(user);
  // The results of Create were dropped above; that the user's own login can open both folders is
  // the actual check.
  EXPECT_TRUE(user->Select(folder + " 1").has_value());
  EXPECT_TRUE(user->Select(folder + " 2").has_value());

  auto wrong = Client::Connect(Opts(false));
  ASSERT_TRUE(wrong.has_value());
  auto refused = (*wrong)->AuthenticatePlain("u1@example.com", "mig-admin", "not-it");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::kNo);
}

TEST_F(DovecotTest, SessionLogsInAsTheMasterUserInBothProtocols) {
  // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char passfile[] = "/tmp/kvr-master-XXXXXX";  // created 0600
  const int fd = mkstemp(passfile);
  ASSERT_GE(fd, 0);
  // Thirteen letters and a newline. The login below succeeds only if the newline is not taken as
  // part of the password.
  ASSERT_EQ(write(fd, "master-secret\n", 14), 14);
  close(fd);
  importer::Settings settings;
  settings.source.host = "localhost";
  settings.source.port = ports_["IMAP_PORT"];
  settings.source.admin = importer::ServerAddress::Admin{"mig-admin", passfile};
  for (bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "pipelined: behind ID" : "one command at a time");
    importer::Session s(settings);
    s.SetAccount("u1@example.com", "");
    s.ConnectSource();
    if (pipelined) {
      // Starts out as an error, so that the check below fails with "not sent" if IdentifySource
      // does not run the callback.
      Result<std::string> begun = std::unexpected(kvr::Error{"not sent"});
      auto ruled_out = s.IdentifySource([&] { begun = s.BeginLogIn(s.source()); });
      ASSERT_FALSE(ruled_out) << *ruled_out;
      ASSERT_TRUE(begun.has_value()) << begun.error();
      s.FinishLogIn(s.source(), begun);
    } else {
      s.DetectSource();
      s.LogIn(s.source());
    }
    EXPECT_EQ(s.source().client->client().state(), State::kAuthenticated);
    EXPECT_EQ(s.source_kind(), "kerio");
  }
  // Removed only after both rounds, as each new session needs the password again.
  unlink(passfile);
}

}  // namespace
}  // namespace kvr::imap
