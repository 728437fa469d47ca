// Endpoints, connections, login and the migration run with folder creation.
#include "importer/importer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "engine_support.h"
#include "logger/logger.h"
#include "support/folders.h"
#include "support/wait.h"

namespace kvr::importer::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testserver::Dialect;
using testserver::KerioFolder;
using testserver::ZykoraFolder;

// One row of the table below. A port of 0 and a secure of nullopt both mean that the key is left
// out of the configuration, which is not the same as setting it to 0 or false.
struct SecureCase {
  std::int64_t port;
  std::optional<bool> secure;
  bool expected;
};

// An explicit secure key decides on TLS whatever the port is, and without it port 993 turns TLS
// on. So {993, unset} expects true, {993, false} expects false and {143, true} expects true.
// Source and target take the same rule from their own keys.
TEST(Settings, SecureKeyElsePort993) {
  const SecureCase cases[] = {
      {993, std::nullopt, true}, {143, std::nullopt, false}, {993, false, false},
      {143, true, true},         {0, std::nullopt, false},
  };
  for (const auto& c : cases) {
    config::Configuration conf;
    conf.Set("SourceIMAP.Server.address", std::string("src.example.com"));
    conf.Set("ZykoraIMAP.Server.address", std::string("dst.example.com"));
    // In the row with port 0 no port key is written, yet the address is expected to carry the text
    // "0" further down. A missing port is thus kept as zero here and is not replaced by 143.
    if (c.port != 0) {
      conf.Set("SourceIMAP.Server.port", c.port);
      conf.Set("ZykoraIMAP.Server.port", c.port);
    }
    // This asks whether the optional holds a value, not whether that value is true. The row {993,
    // false} must still write the key, or it would test the port rule a second time.
    if (c.secure) {
      conf.Set("SourceIMAP.Server.secure", *c.secure);
      conf.Set("ZykoraIMAP.Server.secure", *c.secure);
    }
    // Building an Importer opens no connection. The checks at the end of the loop hold it to that:
    // no client, no parser and an empty account until a run fills them in.
    const Importer i(Settings::From(conf));
    const Session& s = i.session();
    EXPECT_EQ(s.source().address.tls, c.expected) << c.port;
    EXPECT_EQ(s.target().address.tls, c.expected) << c.port;
    EXPECT_EQ(s.source().address.port, std::to_string(c.port));
    EXPECT_EQ(s.source().address.host, "src.example.com");
    EXPECT_EQ(s.target().address.host, "dst.example.com");
    EXPECT_FALSE(s.source().client || s.target().client);
    EXPECT_FALSE(s.source_parser() || s.target_parser());
    EXPECT_TRUE(s.account().email.empty());
  }
}

// A host that contains colons is put in brackets so that the port stays recognisable. Without them
// "fe80::1:2" and port 143 would read "fe80::1:2:143", where 143 looks like one more group of the
// address.
TEST(ServerAddress, Shown) {
  const std::pair<std::string, std::string> cases[] = {
      {"imap.example.com", "imap.example.com:143"},
      {"127.0.0.1", "127.0.0.1:143"},
      {"::1", "[::1]:143"},
      {"fe80::1:2", "[fe80::1:2]:143"},
  };
  for (const auto& [address, expected] : cases) {
    ServerAddress a;
    a.host = address;
    a.port = "143";
    EXPECT_EQ(a.Shown(), expected);
  }
}

// An unconnected endpoint for `host`, `port` and TLS from the first byte.
Endpoint EndpointAt(std::string host, int port, bool tls) {
  // Only the address is filled in, so the client stays null until Connect succeeds. Tests rely on
  // that to tell a failed connection from an open one.
  Endpoint e;
  e.address.host = std::move(host);
  e.address.port = std::to_string(port);
  e.address.tls = tls;
  return e;
}
constexpr std::chrono::seconds kIdle{kDefaultIdleTimeout};

// TLS cases need the test CA (made by the imap_test_ca fixture).
class Tls : public ::testing::Test {
 protected:
  static std::string Ca(const char* name) { return std::string(KVR_TEST_CA_DIR) + "/" + name; }
  // The environment belongs to the whole process, so this changes the trusted CA for later
  // connections in other tests too, until TearDown removes it. The last argument lets a test body
  // overwrite the value with another CA file.
  void SetUp() override { ::setenv("SSL_CERT_FILE", Ca("ca.pem").c_str(), 1); }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
  // Starts an empty Kerio server that has a certificate. With implicit_tls it listens on
  // tls_port() for TLS from the first byte, besides the plain port(), where STARTTLS is available.
  // The result can be null, so callers assert it first.
  std::unique_ptr<testserver::Server> Start(bool implicit_tls) {
    testserver::Options o;
    o.cert_file = Ca("server.pem");
    o.key_file = Ca("server.key");
    o.implicit_tls = implicit_tls;
    return StartServer(Dialect::kKerio, {}, o);
  }
};

TEST_F(Tls, PlainUpgradesWithStarttlsImplicitTlsSpeaksTlsAtOnce) {
  auto server = Start(true);
  ASSERT_TRUE(server);
  // The address says tls = false, but the client still ends up encrypted, because Connect upgrades
  // a plain connection when the server offers STARTTLS. The flag therefore picks how TLS begins,
  // not whether it is used.
  Endpoint plain = EndpointAt("127.0.0.1", server->port(), false);
  ASSERT_TRUE(plain.Connect(kIdle).has_value());
  EXPECT_TRUE(plain.client->client().IsTls());
  EXPECT_EQ(Lines(server->Transcript(), "STARTTLS").size(), 1u);

  Endpoint tls = EndpointAt("localhost", server->tls_port(), true);
  auto r = tls.Connect(kIdle);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(tls.client->client().IsTls());
  // The transcript covers both connections to this server. The count was 1 after the plain
  // endpoint, so staying at 1 means that the implicit TLS connection sent no STARTTLS of its own.
  EXPECT_EQ(Lines(server->Transcript(), "STARTTLS").size(), 1u);
}

TEST_F(Tls, RefusedCertificateAndTlsAgainstPlainPortFail) {
  auto server = Start(true);
  ASSERT_TRUE(server);
  // The client begins a TLS handshake on a port that speaks plain IMAP, so the handshake cannot
  // complete. Connect reports this as an error value and leaves the client null instead of going
  // on unencrypted.
  Endpoint tls_on_plain = EndpointAt("127.0.0.1", server->port(), true);
  EXPECT_FALSE(tls_on_plain.Connect(kIdle).has_value());
  EXPECT_FALSE(tls_on_plain.client);

  ::setenv("SSL_CERT_FILE", Ca("other-ca.pem").c_str(), 1);
  // Both ways into TLS must refuse a certificate signed by a CA that is not trusted. The second
  // endpoint matters most: a failed STARTTLS upgrade has to end the connection, not fall back to
  // plain text. The loop variable is a copy, since Connect changes the endpoint and initializer
  // list elements are const.
  for (Endpoint s :
       {EndpointAt("127.0.0.1", server->tls_port(), true), EndpointAt("127.0.0.1", server->port(), false)}) {
    auto r = s.Connect(kIdle);
    ASSERT_FALSE(r.has_value()) << s.address.Shown();
    EXPECT_FALSE(s.client);
  }
}

TEST_F(Tls, ConfiguredCaFileIsTrustedForItsServer) {
  auto server = Start(true);
  ASSERT_TRUE(server);
  ::setenv("SSL_CERT_FILE", Ca("other-ca.pem").c_str(), 1);
  // The environment names the wrong CA in both rounds, so success can only come from the ca_file
  // key. The round without it reaches the same server and must fail, which shows that the key made
  // the difference.
  for (bool with_ca : {true, false}) {
    config::Configuration conf;
    conf.Set("SourceIMAP.Server.address", std::string("localhost"));
    conf.Set("SourceIMAP.Server.port", static_cast<std::int64_t>(server->tls_port()));
    conf.Set("SourceIMAP.Server.secure", true);
    if (with_ca) {
      conf.Set("SourceIMAP.Server.ca_file", Ca("ca.pem"));
      conf.Set("SourceIMAP.Server.ca_only", true);
    }
    Endpoint source;
    // Only the source keys were configured, and only the source address is taken from the
    // settings. The target part stays unused, as no connection to it is attempted.
    source.address = Settings::From(conf).source;
    EXPECT_EQ(source.Connect(kIdle).has_value(), with_ca) << (with_ca ? "with" : "without") << " ca_file";
  }
}

// This server was started without a certificate. Connect then succeeds without an upgrade and
// sends no STARTTLS at all, in contrast to the Tls cases, where the same call on a plain port ends
// encrypted.
TEST(Endpoint, PlainServerWithoutStarttlsStaysPlain) {
  auto server = StartServer(Dialect::kKerio, {});
  ASSERT_TRUE(server);
  Endpoint s = EndpointAt("127.0.0.1", server->port(), false);
  ASSERT_TRUE(s.Connect(kIdle).has_value());
  EXPECT_FALSE(s.client->client().IsTls());
  EXPECT_TRUE(Lines(server->Transcript(), "STARTTLS").empty());
}

// Runs `f` and returns the text of the failure it raises ("" when none).
template <class F>
std::string Raised(F&& f) {
  // Only logger::Failure is turned into text; another exception type escapes and fails the test.
  // Since "no failure" gives an empty string, callers match the expected text, which also proves
  // that something was raised.
  try {
    f();
  } catch (const logger::Failure& e) {
    return e.what();
  }
  return "";
}

TEST(ConnectBoth, UnreachableServersRaiseWithTheirConnectionString) {
  auto up = StartServer(Dialect::kZykora, {});
  auto down = StartServer(Dialect::kZykora, {});
  ASSERT_TRUE(up && down);
  // A server that was started and then stopped leaves a port number on which nothing listens any
  // more, so the connection is refused. The text is needed to find the address in the messages
  // below.
  const std::string closed = "127.0.0.1:" + std::to_string(down->port());
  down->Stop();

  // ConfigFor takes the source server first and the target second. Swapping the two arguments
  // below moves the closed port from one side to the other, and each side has its own message.
  Session source_down(Settings::From(ConfigFor(*down, *up)));
  source_down.SetAccount(kUser, kPass);
  EXPECT_THAT(Raised([&] { source_down.ConnectBoth(); }),
              ::testing::StartsWith(std::string("[") + kUser + "] Could not connect to source server " +
                                    closed + " "));

  Session target_down(Settings::From(ConfigFor(*up, *down)));
  target_down.SetAccount(kUser, kPass);
  // The mark is set after the first session has failed, so the log examined below comes from
  // target_down alone. It shows the source connected successfully and the target attempted,
  // although the call as a whole raises.
  std::size_t mark = Logs::Mark();
  EXPECT_THAT(Raised([&] { target_down.ConnectBoth(); }),
              ::testing::StartsWith(std::string("[") + kUser + "] Could not connect to Zykora server  " +
                                    closed + " "));
  std::string log = Logs::InfoSince(mark);
  EXPECT_THAT(log, HasSubstr("] [u1@example.com] Connecting to source server 127.0.0.1:"));
  EXPECT_THAT(log, HasSubstr("] [u1@example.com] Connected successfully to Source Server 127.0.0.1:"));
  EXPECT_THAT(log, HasSubstr("] [u1@example.com] Connecting to zykora server " + closed + " ..."));
}

// Both refusals come from one session: the source rejects the password it is sent, while the
// target advertises LOGINDISABLED. Connecting must come before LogIn, which takes the endpoint to
// log in.
TEST(LogIn, RefusedLoginsRaiseWithoutThePassword) {
  testserver::Options disabled;
  disabled.capabilities = {"IMAP4rev1", "ID", "LOGINDISABLED"};
  auto src = StartServer(Dialect::kKerio, {});
  auto dst = StartServer(Dialect::kZykora, {}, disabled);
  ASSERT_TRUE(src && dst);
  Session i(Settings::From(ConfigFor(*src, *dst)));
  i.SetAccount(kUser, "wrong-password");
  i.ConnectBoth();
  std::size_t mark = Logs::Mark();
  // The server's answer is passed on in the failure, so the password is looked for in three
  // places: the raised text, the server's transcript and the log written since the mark.
  std::string source_error = Raised([&] { i.LogIn(i.source()); });
  EXPECT_THAT(source_error, ::testing::StartsWith("[u1@example.com] Source login failed: "));
  EXPECT_THAT(source_error, Not(HasSubstr("wrong-password")));
  EXPECT_THAT(src->Transcript(), Not(HasSubstr("wrong-password")));
  EXPECT_THAT(Logs::InfoSince(mark), Not(HasSubstr("wrong-password")));

  // LOGINDISABLED: refused without sending LOGIN.
  EXPECT_THAT(Raised([&] { i.LogIn(i.target()); }),
              ::testing::StartsWith("[u1@example.com] Zykora login failed: "));
  EXPECT_TRUE(Lines(dst->Transcript(), "LOGIN").empty());

  // An authenticated connection is not logged in again.
  Session ok(Settings::From(ConfigFor(*src, *src)));
  // The same server serves as source and target here, so ConnectBoth opens two connections to it.
  // Only the source side is logged in, and the second LogIn on it must find the connection
  // authenticated and send nothing.
  ok.SetAccount(kUser, kPass);
  ok.ConnectBoth();
  ok.LogIn(ok.source());
  ok.LogIn(ok.source());
  EXPECT_EQ(Lines(src->Transcript(), " LOGIN ").size(), 2u);  // the refused one and this one
}

// The target gets the credentials only once the source was identified as
// supported and accepted them. A refusal is raised as LoginRefused, which
// the daemon does not retry.
TEST(Run, TargetSeesNoLoginUntilTheSourceAcceptedIt) {
  // Four ways for the source to be turned down are built from these options. Two concern the login
  // itself, while the ID reply with an unknown product name and the refused ID command stop the
  // run before a login makes sense.
  testserver::Options disabled, unsupported, id_refused;
  disabled.capabilities = {"IMAP4rev1", "ID", "LOGINDISABLED"};
  unsupported.id_reply = "(\"name\" \"Other Server\" \"version\" \"1.0\")";
  id_refused.faults = {testserver::Fault{"ID", "", 0, "NO", "not now"}};
  struct Case {
    const char* name;
    testserver::Options source;
    const char* password;
    // A wrong password and LOGINDISABLED are refusals of the credentials. An unsupported product
    // or a refused ID is a failure of another kind, and must arrive as a plain Failure so that
    // callers can tell the two apart.
    bool refused;  // raised as LoginRefused
  } cases[] = {
      {"wrong password", {}, "wrong-password", true},
      {"login disabled", disabled, kPass, true},
      {"unsupported source", unsupported, kPass, false},
      {"ID refused", id_refused, kPass, false},
  };
  // Pipelining sends commands before earlier replies are read, so it is the mode in which the
  // target's LOGIN could go out too soon. The sequential mode has to keep the same rule.
  for (bool pipeline : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (pipeline ? ", pipelined" : ", one command at a time"));
      auto src = StartServer(Dialect::kKerio, {}, c.source);
      auto dst = StartServer(Dialect::kZykora, {});
      ASSERT_TRUE(src && dst);
      Importer i = EngineFor(ConfigFor(*src, *dst), pipeline);
      bool refused = false;
      std::string failure;
      {
        // An unsupported source ends a one-time run; here it raises.
        logger::FatalRaises raises;
        // LoginRefused is listed before logger::Failure because handlers are tried in order; a
        // handler for a base class placed first would take it and leave `refused` false.
        try {
          i.Run(kUser, c.password);
        } catch (const LoginRefused& e) {
          refused = true;
          failure = e.what();
        } catch (const logger::Failure& e) {
          failure = e.what();
        }
      }
      // Without this check a run that wrongly succeeded would pass the two rows that expect
      // refused to be false, since nothing would have set it.
      EXPECT_FALSE(failure.empty());
      EXPECT_EQ(refused, c.refused) << failure;
      EXPECT_TRUE(Lines(dst->Transcript(), "LOGIN").empty());
    }
  }
}

TEST(DetectSource, SetsKindNameVersionAndParsers) {
  // The same server fills both ends because only the source's ID reply is examined. Each row pairs
  // a dialect with the product name and version it reports and with the short kind derived from
  // them.
  for (auto [dialect, name, version, type] :
       {std::tuple{Dialect::kKerio, "Kerio Connect", "9.2.4", "kerio"},
        std::tuple{Dialect::kCommunigate, "CommuniGate Pro", "6.3.1", "communigate"}}) {
    auto src = StartServer(dialect, {});
    ASSERT_TRUE(src);
    Session i(Settings::From(ConfigFor(*src, *src)));
    i.SetAccount(kUser, kPass);
    i.ConnectBoth();
    // The order of calls matters: the connection must be open for the ID exchange, and
    // ChooseParsers relies on the kind that DetectSource stored. The account was set earlier and
    // reaches both parsers as their username.
    i.DetectSource();
    EXPECT_EQ(i.source_kind(), type);
    EXPECT_EQ(i.source_product(), name);
    EXPECT_EQ(i.source_version(), version);
    // Before login: the ID exchange needs no account.
    EXPECT_TRUE(Lines(src->Transcript(), " LOGIN ").empty());
    i.ChooseParsers();
    ASSERT_TRUE(i.source_parser() && i.target_parser());
    EXPECT_EQ(i.source_parser()->username, kUser);
    EXPECT_EQ(i.target_parser()->username, kUser);
  }
  // A source not identified as a kind gets no parser.
  Session unknown{Settings{}};
  // This session was neither connected nor identified. The source parser depends on the detected
  // kind and stays null, while the target parser does not depend on it and is created anyway.
  unknown.ChooseParsers();
  EXPECT_FALSE(unknown.source_parser());
  EXPECT_TRUE(unknown.target_parser());
}

// The owner number of the target's folders.
constexpr std::uint32_t kOwner = 12;

TEST(Run, ExtendedModeRefusedEndsTheUserBeforeAnyFolderWork) {
  for (bool pipeline : {false, true}) {
    SCOPED_TRACE(pipeline ? "pipelined" : "one command at a time");
    testserver::MailboxSet src_set;
    // The source holds a calendar that would normally be created and filled on the target. The
    // missing CREATE and SELECT lines below therefore come from the refusal and not from a lack of
    // work.
    src_set.folders = {KerioFolder("Calendar", {"\\Keriocalendar"})};
    testserver::Options refuse;
    refuse.faults = {testserver::Fault{"ZYKSTART", "", 0, "NO", "not today"}};
    auto src = StartServer(Dialect::kKerio, src_set);
    auto dst = StartServer(Dialect::kZykora, {}, refuse);
    ASSERT_TRUE(src && dst);
    Importer i = EngineFor(ConfigFor(*src, *dst), pipeline);
    EXPECT_EQ(Raised([&] { i.Run(kUser, kPass); }), "[u1@example.com] Cannot start zyk extension not today");
    EXPECT_TRUE(Lines(dst->Transcript(), "CREATE").empty());
    EXPECT_TRUE(Lines(src->Transcript(), "SELECT").empty());
    // Pipelined, the folder listing went out behind ZYKSTART, unread.
    EXPECT_EQ(Lines(dst->Transcript(), "ZYKLIST").empty(), !pipeline);
    // Both connections are logged out although the run was abandoned (the
    // servers record a LOGOUT that is not waited for on their own time).
    for (const testserver::Server* server : {dst.get(), src.get()}) {
      EXPECT_TRUE(
          test::WaitUntil([&] { return !Lines(server->Transcript(), " LOGOUT").empty(); }, test::Deadline()));
      EXPECT_EQ(Lines(server->Transcript(), " LOGOUT").size(), 1u);
    }
  }
}

// Six source calendars meet each state a target path can be in. Calendar and Calendar/Sub are
// missing and get created, Shared already has the right type, Blank is only typed, and Work and
// Old clash and are skipped. The clashes fail the run at its end, not before the other folders are
// done.
TEST(Run, CreatesAndTypesMissingFoldersAndFailsOnClashingOnes) {
  for (bool pipeline : {false, true}) {
    SCOPED_TRACE(pipeline ? "pipelined" : "one command at a time");
    testserver::MailboxSet src_set;
    src_set.folders = {
        KerioFolder("Calendar", {"\\Keriocalendar"}), KerioFolder("Shared", {"\\Keriocalendar"}),
        KerioFolder("Work", {"\\Keriocalendar"}),     KerioFolder("Old", {"\\Keriocalendar"}),
        KerioFolder("Blank", {"\\Keriocalendar"}),    KerioFolder("Calendar/Sub", {"\\Keriocalendar"})};
    src_set.messages = {{"Work", Item("w", "work item\r\n"), {}, ""},
                        {"Old", Item("o", "old item\r\n"), {}, ""}};
    testserver::MailboxSet dst_set;
    // Old: an untyped folder holding mail; Blank: an untyped empty one, as
    // a CREATE cut off before its ZYKSETTYPE leaves it.
    dst_set.folders = {ZykoraFolder("Shared", "EVENTS", 40, kOwner),
                       ZykoraFolder("Work", "TASKS", 41, kOwner), ZykoraFolder("Old", "", 42, kOwner),
                       ZykoraFolder("Blank", "", 43, kOwner)};
    dst_set.messages = {{"Old", Item("mail", "a mail\r\n"), {}, ""}};
    testserver::Options owner;
    owner.fuserid = 12;  // new folders belong to user 12
    auto src = StartServer(Dialect::kKerio, src_set);
    auto dst = StartServer(Dialect::kZykora, dst_set, owner);
    ASSERT_TRUE(src && dst);
    Importer i = EngineFor(ConfigFor(*src, *dst), pipeline);
    std::size_t mark = Logs::Mark();
    try {
      i.Run(kUser, kPass);
      // ADD_FAILURE records the failure without leaving the test, so the state of the target is
      // still examined after a run that should have raised.
      ADD_FAILURE() << "a run with clashing folders ended as complete";
    } catch (const logger::Failure& e) {
      EXPECT_THAT(e.what(), HasSubstr("[u1@example.com] Migration incomplete: "));
      EXPECT_THAT(e.what(), HasSubstr("folder Work not migrated (the target folder of this path has the type "
                                      "TASKS)"));
      EXPECT_THAT(e.what(),
                  HasSubstr("folder Old not migrated (the target folder of this path has no type and "
                            "holds messages)"));
      EXPECT_THAT(e.what(), Not(HasSubstr("Blank")));
    }
    std::string log = Logs::InfoSince(mark);

    // Comparing the whole map also catches folders that should not exist. INBOX is listed although
    // it was not set up here, since the test server provides it.
    std::map<std::string, std::string> types;
    for (const auto& f : dst->Folders(kUser)) types[f.name] = f.ftype;
    EXPECT_EQ(types, (std::map<std::string, std::string>{{"INBOX", ""},
                                                         {"Shared", "EVENTS"},
                                                         {"Work", "TASKS"},
                                                         {"Old", ""},
                                                         {"Blank", "EVENTS"},
                                                         {"Calendar", "EVENTS"},
                                                         {"Calendar/Sub", "EVENTS"}}));
    std::string transcript = dst->Transcript();
    // Two CREATE commands but three ZYKSETTYPE: Calendar and Calendar/Sub need both, while Blank
    // exists already and needs the type alone.
    EXPECT_EQ(Lines(transcript, " CREATE ").size(), 2u);
    EXPECT_EQ(Lines(transcript, " ZYKSTART 10.1.0 ()").size(), 1u);
    // ZYKSETTYPE names the owner first, then the folder number.
    for (const auto& f : dst->Folders(kUser)) {
      if (f.name != "Calendar" && f.name != "Calendar/Sub" && f.name != "Blank") continue;
      // The numbers of newly created folders are not known in advance, so they are read back from
      // the server. For Blank the number is the 43 given above, and the expected command is
      // "ZYKSETTYPE (12 43) EVENTS".
      EXPECT_EQ(Lines(transcript, "ZYKSETTYPE (12 " + std::to_string(f.fuid) + ") EVENTS").size(), 1u)
          << f.name;
    }
    EXPECT_TRUE(Lines(transcript, "ZYKSETTYPE (12 42)").empty());
    // The only source items lie in Work and Old, which are skipped, so nothing may be written to
    // the target.
    EXPECT_TRUE(Lines(transcript, "APPEND").empty());

    EXPECT_THAT(log, HasSubstr("[u1@example.com] Folder Work exists with different type. Skip importing"));
    EXPECT_THAT(log, HasSubstr("[u1@example.com] Folder Old exists with different type. Skip importing"));
    EXPECT_THAT(log, HasSubstr("[u1@example.com] Folder Blank had no type and no items: type EVENTS set."));
    EXPECT_THAT(log, HasSubstr("[u1@example.com] Skip import folder: Work"));
    EXPECT_THAT(log, HasSubstr("[u1@example.com] Folder Shared Imported: 0/0"));
    EXPECT_THAT(log, HasSubstr("[u1@example.com] Import EVENTS:  Done (0/0)"));
    std::size_t created = log.find("[u1@example.com] Folder Calendar (EVENTS) created successfully.");
    std::size_t new_folder = log.find("[u1@example.com] New Folder Calendar (type: EVENTS) created.");
    // Both positions must be checked before they are compared. A missing second line would give
    // npos, the largest value, and the comparison would then pass by accident.
    ASSERT_NE(created, std::string::npos);
    ASSERT_NE(new_folder, std::string::npos);
    EXPECT_LT(created, new_folder);
    // Items of the skipped folders were never fetched; they were only
    // counted for the report.
    EXPECT_TRUE(Lines(src->Transcript(), "SELECT \"Work\"").empty());
    // EXAMINE opens a folder read-only in IMAP, so counting the items of a skipped folder leaves
    // its flags alone. A SELECT would mean that the transfer had begun.
    EXPECT_EQ(Lines(src->Transcript(), "EXAMINE \"Work\"").size(), 1u);
  }
}

// The source offers one folder of each of the four types, so the switches alone explain why three
// of them are left out. The second of the four flags passed to ConfigFor is the one for contacts.
TEST(Run, OnlyTheEnabledTypeIsTouched) {
  testserver::MailboxSet src_set;
  src_set.folders = {KerioFolder("Calendar", {"\\Keriocalendar"}),
                     KerioFolder("Contacts", {"\\Keriocontact"}), KerioFolder("Notes", {"\\Kerionote"}),
                     KerioFolder("Tasks", {"\\Keriotodo"})};
  auto src = StartServer(Dialect::kKerio, src_set);
  auto dst = StartServer(Dialect::kZykora, {});
  ASSERT_TRUE(src && dst);
  Importer i(Settings::From(ConfigFor(*src, *dst, false, true, false, false)));
  std::size_t mark = Logs::Mark();
  i.Run(kUser, kPass);
  std::string log = Logs::InfoSince(mark);
  EXPECT_EQ(Lines(dst->Transcript(), " CREATE ").size(), 1u);
  EXPECT_EQ(Lines(dst->Transcript(), " CREATE \"Contacts\"").size(), 1u);
  EXPECT_EQ(Lines(src->Transcript(), " SELECT ").size(), 1u);
  EXPECT_THAT(log, HasSubstr("Start importing CONTACTS ..."));
  EXPECT_THAT(log, Not(HasSubstr("Start importing EVENTS")));
  EXPECT_THAT(log, Not(HasSubstr("Start importing NOTES")));
  EXPECT_THAT(log, Not(HasSubstr("Start importing TASKS")));
}

TEST(Run, RefusedCreateOrTypeFailsTheUserAndAnInterruptedCreateIsRepaired) {
  testserver::MailboxSet src_set;
  src_set.folders = {KerioFolder("Alpha", {"\\Keriocontact"}), KerioFolder("Beta", {"\\Keriocontact"}),
                     KerioFolder("Gamma", {"\\Keriocontact"})};
  src_set.messages = {{"Beta", Item("b", "BEGIN:VCARD\r\nFN:B\r\nEND:VCARD\r\n"), {}, ""}};
  testserver::Options faults;
  // Alpha is refused at CREATE. Beta is created but gets the first ZYKSETTYPE, which is the one
  // refused, and Gamma passes. The third field is 0 for a refusal that repeats, as Alpha shows in
  // the second run, and 1 where only the first match is refused.
  faults.faults = {testserver::Fault{"CREATE", "Alpha", 0, "NO", "no room"},
                   testserver::Fault{"ZYKSETTYPE", "", 1, "NO", "bad type"}};
  auto src = StartServer(Dialect::kKerio, src_set);
  auto dst = StartServer(Dialect::kZykora, {}, faults);
  ASSERT_TRUE(src && dst);
  std::size_t mark = Logs::Mark();
  // Each call builds a new Importer while both servers keep running, so the second run knows about
  // the first only through what is left on the target. Both returns are spelled as std::string
  // because the lambda's return type is deduced and must agree.
  auto run = [&] {
    try {
      Importer(Settings::From(ConfigFor(*src, *dst))).Run(kUser, kPass);
    } catch (const logger::Failure& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  std::string failure = run();
  std::string log = Logs::InfoSince(mark);
  EXPECT_THAT(log, HasSubstr("[u1@example.com] Error creating folder Alpha (type: CONTACTS): no room"));
  EXPECT_THAT(log, HasSubstr("[u1@example.com] Error creating folder Beta (type: CONTACTS): bad type"));
  EXPECT_THAT(log, HasSubstr("[u1@example.com] New Folder Gamma (type: CONTACTS) created."));
  EXPECT_THAT(log, HasSubstr("[u1@example.com] Skip import folder: Alpha"));
  EXPECT_THAT(log, HasSubstr("[u1@example.com] Skip import folder: Beta"));
  EXPECT_THAT(log, HasSubstr("[u1@example.com] Folder Gamma Imported: 0/0"));
  EXPECT_THAT(failure, HasSubstr("folder Alpha not migrated (cannot create the target folder: no room)"));
  EXPECT_THAT(failure, HasSubstr("folder Beta not migrated (cannot create the target folder: bad type)"));

  // The untyped empty folder left behind is typed and used by the next run;
  // the refused CREATE still fails the user.
  mark = Logs::Mark();
  failure = run();
  log = Logs::InfoSince(mark);
  EXPECT_THAT(log, HasSubstr("[u1@example.com] Folder Beta had no type and no items: type CONTACTS set."));
  EXPECT_THAT(log, HasSubstr("[u1@example.com] Folder Beta Imported: 1/1"));
  EXPECT_THAT(failure, HasSubstr("folder Alpha not migrated"));
  EXPECT_THAT(failure, Not(HasSubstr("Beta")));
  // The item of Beta arrives exactly once. The first run skipped the folder after the refused
  // type, and the second one typed it and then copied the item.
  ASSERT_EQ(dst->Messages(kUser, "Beta").size(), 1u);
}

// The folder maps are filled by hand, so no server is needed. "Both" is stored under tasks and
// events and yields TASKS, so tasks are searched before events. Matching is case-sensitive:
// "calendar" does not find "Calendar", and an unknown or empty path gives "".
TEST(TargetTypeOf, ExactPathInFieldOrder) {
  Session i{Settings{}};
  auto folder = [](std::string name) {
    auto f = std::make_shared<parsers::Folder>();
    f->name = std::move(name);
    return f;
  };
  parsers::FolderMap& target = i.target_folders();
  target.others["Mail"] = folder("Mail");
  target.events["Calendar"] = folder("Calendar");
  target.tasks["Both"] = folder("Both");
  target.events["Both"] = folder("Both");
  const std::pair<std::string, std::string> cases[] = {
      {"Mail", "OTHERS"}, {"Calendar", "EVENTS"}, {"calendar", ""}, {"Both", "TASKS"}, {"", ""}};
  for (const auto& [path, type] : cases) EXPECT_EQ(i.TargetTypeOf(path), type) << path;
}

}  // namespace
}  // namespace kvr::importer::testing
