// The IMAP client against the project's test server (in process).
#include "imap/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "imap/reader.h"
#include "support/test_server.h"

namespace kvr::imap {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testserver::Options;
using testserver::Server;

// The build passes both directories in as macros. The first holds the mailbox description that
// BaseOptions loads, the second the certificates and keys for the TLS tests.
const std::string kData = KVR_TEST_DATA_DIR;
const std::string kCa = KVR_TEST_CA_DIR;
constexpr const char* kUser = "u1@example.com";
constexpr const char* kPass = "s3cret-pw";

// Gives a server with one user and the mailboxes of the description file. The streamed error() is
// evaluated only when the expectation fails, so it is not asked of a result that holds a value. If
// loading fails, the failure is recorded and the options come back without mailboxes, so later
// checks on folders fail as well.
Options BaseOptions() {
  Options o;
  auto set = testserver::LoadDescription(kData + "/mailboxes.txt");
  EXPECT_TRUE(set.has_value()) << set.error();
  if (set) o.mailboxes = *set;
  o.users[kUser] = kPass;
  return o;
}

// BaseOptions with the test CA's server certificate, listening with
// implicit TLS too.
Options TlsOptions() {
  // With a certificate set, the plain port also offers STARTTLS, and a client whose starttls
  // option keeps its default upgrades there. Tests that need an unencrypted connection to such a
  // server must switch starttls off.
  Options o = BaseOptions();
  o.cert_file = kCa + "/server.pem";
  o.key_file = kCa + "/server.key";
  o.implicit_tls = true;
  return o;
}

// Holds what a test and its connections share: the running server and the client-side trace. The
// trace callback captures the fixture, so a client must not outlive it; the tests keep their
// clients in local variables, which go away before the fixture does.
class ClientTest : public ::testing::Test {
 protected:
  // Set again before each test with overwrite on, because some tests point SSL_CERT_FILE at
  // another CA and the variable outlives them in the process.
  void SetUp() override { setenv("SSL_CERT_FILE", (kCa + "/ca.pem").c_str(), 1); }

  // Replaces the current server, destroying the one before it. The ASSERT leaves only this helper
  // when the start fails; the test body goes on, with server_ null or still the earlier server.
  void StartServer(Options o) {
    auto s = Server::Start(std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(*s);
  }

  // Reads the port from server_, so StartServer must have run first, and the options must be built
  // anew after a restart. Each traced line is stored with a line break behind it, which lets tests
  // search the trace as one text.
  ConnectOptions Plain() {
    ConnectOptions c;
    c.host = "127.0.0.1";
    c.port = std::to_string(server_->port());
    c.trace = [this](std::string_view line) { trace_ += std::string(line) + "\n"; };
    return c;
  }

  // A failed connect gives nullptr, which callers must check before use. A refused login only
  // records a failure: the client is still returned, not authenticated.
  std::unique_ptr<Client> ConnectAndLogin(ConnectOptions c) {
    auto client = Client::Connect(c);
    EXPECT_TRUE(client.has_value()) << client.error();
    if (!client) return nullptr;
    auto login = (*client)->Login(kUser, kPass);
    EXPECT_TRUE(login.has_value()) << login.error();
    return std::move(*client);
  }

  std::unique_ptr<Server> server_;
  // Collects lines from each client built with Plain(), in order, with "C: " before what the
  // client sent and "S: " before what it received. It is not emptied by a new connection, so a
  // test that looks at one case alone clears it first.
  std::string trace_;
};

TEST_F(ClientTest, StatesFollowLoginSelectAndLogout) {
  StartServer(BaseOptions());
  auto c = Client::Connect(Plain());
  ASSERT_TRUE(c.has_value()) << c.error();
  Client& client = **c;
  EXPECT_EQ(client.state(), State::kNotAuthenticated);
  // Asked in lower case on purpose: capability names must match whatever their case.
  EXPECT_TRUE(client.HasCapability("literal+"));
  ASSERT_TRUE(client.Login(kUser, kPass).has_value());
  EXPECT_EQ(client.state(), State::kAuthenticated);

  auto sel = client.Select("Calendar");
  ASSERT_TRUE(sel.has_value()) << sel.error();
  // Three messages with UIDs 1 to 3 make the next UID 4; other tests here rely on the same
  // contents of Calendar.
  EXPECT_EQ(sel->exists, 3u);
  EXPECT_EQ(sel->uid_next, 4u);
  EXPECT_FALSE(sel->read_only);
  EXPECT_EQ(client.state(), State::kSelected);
  ASSERT_TRUE(client.selected().has_value());
  EXPECT_EQ(client.selected()->name, "Calendar");

  // A failed SELECT also gives up the folder selected before it. The client must therefore drop
  // Calendar and fall back to the authenticated state, not keep reporting the old selection.
  auto missing = client.Select("Nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::kNo);
  EXPECT_THAT(missing.error().message, HasSubstr("Mailbox doesn't exist"));
  EXPECT_EQ(client.state(), State::kAuthenticated);
  EXPECT_FALSE(client.selected().has_value());

  auto ex = client.Examine("Calendar");
  ASSERT_TRUE(ex.has_value());
  EXPECT_TRUE(ex->read_only);

  ASSERT_TRUE(client.Logout().has_value());
  EXPECT_EQ(client.state(), State::kLogout);
  // After LOGOUT the state alone rules the command out, so the error is kRefused and not a
  // connection error.
  auto after = client.Noop();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind, ErrorKind::kRefused);
}

TEST_F(ClientTest, LogoutEndsWhenTheServerClosesAfterBye) {
  // The count fits only while LOGIN's OK carries the capabilities. Otherwise the client would ask
  // for them after login, and that exchange would use up the third response before LOGOUT is sent.
  Options o = BaseOptions();
  o.drop_after = 3;  // greeting, LOGIN's OK, then BYE: the tagged OK never comes
  StartServer(o);
  auto c = ConnectAndLogin(Plain());
  ASSERT_NE(c, nullptr);
  auto r = c->Logout();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(c->state(), State::kLogout);
}

TEST_F(ClientTest, CommandTableRefusesWithoutSending) {
  StartServer(BaseOptions());
  auto c = Client::Connect(Plain());
  ASSERT_TRUE(c.has_value());
  Client& client = **c;
  // Covers both reasons for a local refusal: three known commands that need a later state, and one
  // name that is not in the table at all.
  for (const Command& cmd :
       {Command{"SELECT", {Arg::Mailbox("Calendar")}}, Command{"FETCH", {Arg::Atom("1")}},
        Command{"XUNKNOWN", {}}, Command{"LIST", {Arg::String(""), Arg::String("*")}}}) {
    auto r = client.Execute(cmd);
    ASSERT_FALSE(r.has_value()) << cmd.name;
    EXPECT_EQ(r.error().kind, ErrorKind::kRefused) << cmd.name;
  }
  ASSERT_TRUE(client.Login(kUser, kPass).has_value());
  // Being logged in is not enough for FETCH, which needs a selected folder; the message names the
  // state that stood in the way.
  auto fetch = client.Fetch("1:*", "UID");
  ASSERT_FALSE(fetch.has_value());
  EXPECT_EQ(fetch.error().kind, ErrorKind::kRefused);
  EXPECT_THAT(fetch.error().message, HasSubstr("not allowed in state authenticated"));

  // A caller-registered command is sent and its labels are collected.
  client.Register("xcount", {{State::kAuthenticated}, {"LIST"}});
  // Registered in lower case and looked up in upper case: the table's names match regardless of
  // case.
  ASSERT_NE(client.Lookup("XCOUNT"), nullptr);
  // The same LIST was refused in the loop above; after the login it goes through, and its two
  // responses are kept in data because no handler was given.
  auto list = client.Execute(Command{"LIST", {Arg::String(""), Arg::String("C*")}});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->data.size(), 2u);

  // Read after all the calls, so a command sent by mistake at any point would show up. LIST is
  // left out of the checks because it was sent once the login allowed it.
  std::string t = server_->Transcript();
  EXPECT_THAT(t, Not(HasSubstr("SELECT")));
  EXPECT_THAT(t, Not(HasSubstr("FETCH")));
  EXPECT_THAT(t, Not(HasSubstr("XUNKNOWN")));
}

// Checks how the user name is encoded on the wire and that the password reaches neither log. The
// server's transcript still shows the user name, while the client's trace hides both arguments of
// LOGIN.
TEST_F(ClientTest, LoginQuotingAndSecrecy) {
  struct Case {
    std::string user, pass;
    bool literal_plus;
    std::string wire_user;  // how the transcript shows the user name
  };
  // Quotes and backslashes are escaped within a quoted string, but bytes outside ASCII need a
  // literal. The name with an accented letter has 1 + 2 + 12 = 15 bytes, since that letter takes
  // two in UTF-8. With LITERAL+ it is announced as {15+} and sent at once; without it as {15}, and
  // the client waits for the server to ask for the data.
  const Case cases[] = {
      {"plain@example.com", "pa ss\"wo\\rd", true, "\"plain@example.com\""},
      {"quote\"back\\slash", "x", true, "\"quote\\\"back\\\\slash\""},
      {"u\xc3\xa9@example.com", "p\xc3\xa4ss", true, "{15+}"},
      {"u\xc3\xa9@example.com", "p\xc3\xa4ss", false, "{15}"},
  };
  for (const Case& c : cases) {
    Options o = BaseOptions();
    o.users = {{c.user, c.pass}};
    // Replaces the whole default list, so that LITERAL+ is offered only in the cases that add it.
    o.capabilities = {"IMAP4rev1", "ID"};
    if (c.literal_plus) o.capabilities.push_back("LITERAL+");
    StartServer(o);
    trace_.clear();
    auto client = Client::Connect(Plain());
    ASSERT_TRUE(client.has_value());
    auto ok = (*client)->Login(c.user, c.pass);
    ASSERT_TRUE(ok.has_value()) << c.user << ": " << ok.error();
    std::string t = server_->Transcript();
    EXPECT_THAT(t, HasSubstr("LOGIN " + c.wire_user + " ***")) << t;
    // The check is a plain substring search, so the one-letter password of the second case also
    // means that no other text in either log may contain that letter.
    EXPECT_THAT(t, Not(HasSubstr(c.pass)));
    EXPECT_THAT(trace_, Not(HasSubstr(c.pass)));
    EXPECT_THAT(trace_, HasSubstr("LOGIN ***"));
    server_->Stop();
  }

  StartServer(BaseOptions());
  auto client = Client::Connect(Plain());
  ASSERT_TRUE(client.has_value());
  // A refused login is an ordinary NO: the server's text becomes the message and the connection
  // stays open in the state before login. The wrong password must be kept out of the trace just
  // like a right one.
  auto bad = (*client)->Login(kUser, "wrong-secret");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ErrorKind::kNo);
  EXPECT_EQ(bad.error().message, "Authentication failed.");
  EXPECT_EQ((*client)->state(), State::kNotAuthenticated);
  EXPECT_THAT(trace_, Not(HasSubstr("wrong-secret")));
}

// LOGIN begun without waiting: the commands behind it are sent before its
// completion is read; a refused login leaves the connection not
// authenticated, and the commands behind it refused by the server.
TEST_F(ClientTest, AdminLoginActsForTheUserAndKeepsItsSecret) {
  constexpr const char* kAdmin = "mig-admin";
  // The quote and the space would be escaped or quoted if the password went out as a string, so
  // the test below also looks for the fragment "s3cret", which would survive such a change.
  constexpr const char* kAdminPass = "adm\"in s3cret";
  struct Case {
    bool sasl_ir;
    bool begun;        // BeginAuthenticatePlain, else AuthenticatePlain
    std::string sent;  // the command as the transcript shows it
  };
  // With SASL-IR the response travels on the command line and is masked there. Without it the line
  // ends after PLAIN, which the line break in the third row checks, and the response follows once
  // the server asks. There is no begun case without SASL-IR because the client refuses that
  // combination.
  const Case cases[] = {
      {true, false, "AUTHENTICATE PLAIN ***"},
      {true, true, "AUTHENTICATE PLAIN ***"},
      {false, false, "AUTHENTICATE PLAIN\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sasl_ir ? "SASL-IR" : "continuation") + (c.begun ? ", begun" : ""));
    Options o = BaseOptions();
    o.admins = {{kAdmin, kAdminPass}};
    o.sasl_ir = c.sasl_ir;
    StartServer(o);
    trace_.clear();
    auto client = Client::Connect(Plain());
    ASSERT_TRUE(client.has_value());
    if (c.begun) {
      auto tag = (*client)->BeginAuthenticatePlain(kUser, kAdmin, kAdminPass);
      ASSERT_TRUE(tag.has_value()) << tag.error();
      auto done = (*client)->AwaitLogin(*tag);
      ASSERT_TRUE(done.has_value()) << done.error();
    } else {
      auto done = (*client)->AuthenticatePlain(kUser, kAdmin, kAdminPass);
      ASSERT_TRUE(done.has_value()) << done.error();
    }
    EXPECT_EQ((*client)->state(), State::kAuthenticated);
    // The session is the user's: what it appends lands in the user's folder.
    const std::size_t before = server_->Messages(kUser, "Work").size();
    ASSERT_TRUE((*client)->Append("Work", {}, std::nullopt, "Subject: x\r\n\r\nbody\r\n").has_value());
    EXPECT_EQ(server_->Messages(kUser, "Work").size(), before + 1);
    EXPECT_TRUE(server_->Messages(kAdmin, "Work").empty());

    const std::string t = server_->Transcript();
    EXPECT_THAT(t, HasSubstr(c.sent)) << t;
    EXPECT_THAT(trace_, HasSubstr("AUTHENTICATE ***"));
    for (const std::string& secret : {std::string(kAdminPass), std::string("s3cret")}) {
      EXPECT_THAT(t, Not(HasSubstr(secret)));
      EXPECT_THAT(trace_, Not(HasSubstr(secret)));
    }
    // Neither does the encoded response appear (its start is the user's
    // name, base64).
    EXPECT_THAT(trace_, Not(HasSubstr("dTFAZXhhbXBsZS5jb2")));
    server_->Stop();
  }
}

TEST_F(ClientTest, AdminLoginFailures) {
  // A wrong password is the server's NO; a server without AUTH=PLAIN is
  // not asked; without SASL-IR the login cannot be sent ahead.
  Options o = BaseOptions();
  // Setting an admin is what makes this server offer AUTH=PLAIN; the second server below has none
  // and does not. SASL-IR stays off, which the attempt to send the login ahead depends on.
  o.admins = {{"mig-admin", "right"}};
  StartServer(o);
  auto client = Client::Connect(Plain());
  ASSERT_TRUE(client.has_value());
  auto wrong = (*client)->AuthenticatePlain(kUser, "mig-admin", "wrong");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, ErrorKind::kNo);
  EXPECT_EQ((*client)->state(), State::kNotAuthenticated);
  // The password is right this time, so the failure can only come from the client's own refusal.
  // Without an initial response the client would have to wait for the server in the middle of the
  // command, and nothing could be sent behind it.
  auto ahead = (*client)->BeginAuthenticatePlain(kUser, "mig-admin", "right");
  ASSERT_FALSE(ahead.has_value());
  EXPECT_EQ(ahead.error().kind, ErrorKind::kRefused);
  const std::string t = server_->Transcript();
  // find and rfind agree only if the word occurs at one place, here the attempt with the wrong
  // password.
  EXPECT_EQ(t.find("AUTHENTICATE"), t.rfind("AUTHENTICATE")) << "the refused one was sent: " << t;
  server_->Stop();

  StartServer(BaseOptions());
  auto plain = Client::Connect(Plain());
  ASSERT_TRUE(plain.has_value());
  // kNotSupported tells a feature the server does not offer apart from kRefused, where the client
  // declines a call for its own reasons.
  auto none = (*plain)->AuthenticatePlain(kUser, "mig-admin", "right");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, ErrorKind::kNotSupported);
  EXPECT_THAT(none.error().message, HasSubstr("AUTH=PLAIN"));
  EXPECT_THAT(server_->Transcript(), Not(HasSubstr("AUTHENTICATE")));
}

// Begin calls send and return a tag, and the matching Await call reads until that tag is
// completed. With a login in flight the client lets through commands that need authentication,
// leaving it to the server to refuse them if the login fails.
TEST_F(ClientTest, PipelinedLoginSendsWhatFollowsBeforeItsOutcome) {
  struct Case {
    const char* pass;
    bool accepted;
  } cases[] = {{kPass, true}, {"wrong-secret", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pass);
    Options o = BaseOptions();
    o.login_capability = false;  // the capabilities are asked for after it
    StartServer(o);
    trace_.clear();
    auto client = Client::Connect(Plain());
    ASSERT_TRUE(client.has_value());
    auto tag = (*client)->BeginLogin(kUser, c.pass);
    ASSERT_TRUE(tag.has_value()) << tag.error();
    auto noop = (*client)->Begin(Command{"NOOP", {}});
    ASSERT_TRUE(noop.has_value()) << noop.error();
    // This call waits for its own completion and so reads past the replies to LOGIN and NOOP. Both
    // outcomes must be kept for the Await calls that come later.
    auto listed = (*client)->List("", "*");  // needs an authenticated connection
    auto login = (*client)->AwaitLogin(*tag);
    EXPECT_EQ(login.has_value(), c.accepted);
    EXPECT_EQ(listed.has_value(), c.accepted);
    // NOOP is valid in either state, so it succeeds even behind a refused login; one failed
    // command must not spoil the others in flight.
    EXPECT_TRUE((*client)->Await(*noop).has_value());
    EXPECT_EQ((*client)->state(), c.accepted ? State::kAuthenticated : State::kNotAuthenticated);
    // The three commands went out before the first reply was read.
    const std::size_t list_sent = trace_.find("C: A3 LIST");
    ASSERT_NE(list_sent, std::string::npos) << trace_;
    ASSERT_NE(trace_.rfind("S: * OK", list_sent), std::string::npos) << trace_;  // the greeting
    EXPECT_EQ(trace_.rfind("S: ", list_sent), trace_.rfind("S: * OK", list_sent)) << trace_;
    EXPECT_THAT(trace_, HasSubstr("C: A1 LOGIN ***"));
    EXPECT_THAT(trace_, Not(HasSubstr(c.pass)));
    if (c.accepted) {
      // LOGIN's OK carried no capabilities here, so an accepted login has to be followed by a
      // CAPABILITY command of its own.
      EXPECT_THAT(server_->Transcript(), HasSubstr(" CAPABILITY"));
    } else {
      EXPECT_EQ(login.error().kind, ErrorKind::kNo);
    }
    server_->Stop();
  }
}

// A FETCH is sent while the SELECT before it is still open. If the folder exists, the FETCH reads
// it; if not, the server has nothing selected and refuses the FETCH too.
TEST_F(ClientTest, PipelinedSelectSendsTheFolderReadBehindIt) {
  struct Case {
    const char* folder;
    bool exists;
  } cases[] = {{"Calendar", true}, {"Missing", false}};
  StartServer(BaseOptions());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    auto client = ConnectAndLogin(Plain());
    ASSERT_NE(client, nullptr);
    // Gives the connection a folder to lose, so that the check after BeginSelect proves something.
    ASSERT_TRUE(client->Select("Work").has_value());
    // Emptied after login and the first SELECT, so that any "S: " line found before the FETCH must
    // be a reply read too early.
    trace_.clear();
    auto select = client->BeginSelect(c.folder);
    ASSERT_TRUE(select.has_value()) << select.error();
    EXPECT_FALSE(client->selected().has_value());  // the previous folder is closed
    auto fetch = client->Begin(FetchCommand("1:*", "UID"));
    ASSERT_TRUE(fetch.has_value()) << fetch.error();
    // A second SELECT waits for the first.
    EXPECT_EQ(client->Select("Work").error().kind, ErrorKind::kRefused);
    EXPECT_EQ(client->BeginSelect("Work").error().kind, ErrorKind::kRefused);

    auto status = client->AwaitSelect(*select);
    std::vector<std::uint32_t> uids;
    // The handler is given to Await, not to Begin. AwaitSelect must therefore stop at its own
    // completion and leave the FETCH responses to this call.
    auto read = client->Await(*fetch, [&](Response& r) { uids.push_back(ParseFetch(r)->uid.value_or(0)); });
    // Both went out before the first reply was read.
    const std::size_t fetch_sent = trace_.find("C: " + *fetch + " FETCH 1:* (UID)");
    ASSERT_NE(fetch_sent, std::string::npos) << trace_;
    EXPECT_EQ(trace_.rfind("S: ", fetch_sent), std::string::npos) << trace_;
    EXPECT_EQ(status.has_value(), c.exists);
    EXPECT_EQ(read.has_value(), c.exists);
    if (c.exists) {
      EXPECT_EQ(status->name, c.folder);
      EXPECT_EQ(status->exists, 3u);
      EXPECT_NE(status->uid_validity, 0u);
      EXPECT_EQ(uids, (std::vector<std::uint32_t>{1, 2, 3}));
      EXPECT_EQ(client->state(), State::kSelected);
      ASSERT_TRUE(client->selected().has_value());
      EXPECT_EQ(client->selected()->exists, 3u);
    } else {
      EXPECT_EQ(status.error().kind, ErrorKind::kNo);
      EXPECT_TRUE(uids.empty());
      EXPECT_EQ(client->state(), State::kAuthenticated);
      EXPECT_FALSE(client->selected().has_value());
    }
    // A command leaves the count once it has been awaited, whether it succeeded or failed.
    EXPECT_EQ(client->InFlight(), 0u);
  }
}

TEST_F(ClientTest, BegunIdRepliesThroughTheHandler) {
  StartServer(BaseOptions());
  auto client = Client::Connect(Plain());
  ASSERT_TRUE(client.has_value());
  auto id = (*client)->BeginId(Arg::List({Arg::String("")}));
  ASSERT_TRUE(id.has_value()) << id.error();
  auto login = (*client)->BeginLogin(kUser, kPass);
  ASSERT_TRUE(login.has_value());
  std::vector<std::string> labels;
  // The handler must see the ID response and nothing else, although a LOGIN is in flight behind
  // it.
  ASSERT_TRUE((*client)->Await(*id, [&](Response& r) { labels.push_back(r.label); }).has_value());
  EXPECT_EQ(labels, std::vector<std::string>{"ID"});
  EXPECT_TRUE((*client)->AwaitLogin(*login).has_value());
  (void)(*client)->Logout();

  Options none = BaseOptions();
  none.capabilities = {"IMAP4rev1"};
  StartServer(none);
  auto plain = Client::Connect(Plain());
  ASSERT_TRUE(plain.has_value());
  // The check on the capability comes before anything is sent, so no tag stays open, as the zero
  // below confirms.
  EXPECT_EQ((*plain)->BeginId(Arg::List({Arg::String("")})).error().kind, ErrorKind::kNotSupported);
  EXPECT_EQ((*plain)->InFlight(), 0u);
}

TEST_F(ClientTest, CapabilitiesRefreshedAfterLogin) {
  for (bool in_reply : {true, false}) {
    Options o = BaseOptions();
    // With no capabilities in the greeting the client spends A1 on asking and A2 on LOGIN. A third
    // command follows only if LOGIN's OK brought none either, which is why the test looks for "A3
    // CAPABILITY" exactly when in_reply is false.
    o.greeting_capability = false;
    o.login_capability = in_reply;
    StartServer(o);
    auto c = Client::Connect(Plain());
    ASSERT_TRUE(c.has_value());
    // No capability in the greeting: the client asked.
    EXPECT_TRUE((*c)->HasCapability("ID"));
    ASSERT_TRUE((*c)->Login(kUser, kPass).has_value());
    EXPECT_TRUE((*c)->HasCapability("IMAP4REV1"));
    std::string t = server_->Transcript();
    std::size_t login = t.find("LOGIN");
    ASSERT_NE(login, std::string::npos);
    EXPECT_EQ(t.find("A3 CAPABILITY", login) != std::string::npos, !in_reply) << t;
    server_->Stop();
  }
}

TEST_F(ClientTest, LoginDisabledFailsWithoutSending) {
  Options o = BaseOptions();
  o.capabilities = {"IMAP4rev1", "LOGINDISABLED"};
  StartServer(o);
  auto c = Client::Connect(Plain());
  ASSERT_TRUE(c.has_value());
  auto r = (*c)->Login(kUser, kPass);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kLoginDisabled);
  // LOGINDISABLED itself contains the searched word, so this check relies on the transcript
  // holding the client's commands and not the server's capability list.
  EXPECT_THAT(server_->Transcript(), Not(HasSubstr("LOGIN")));
}

TEST_F(ClientTest, TlsImplicitAndStarttlsWithVerification) {
  Options o = TlsOptions();
  StartServer(o);

  // Plain port and default starttls: the client finds the offer and upgrades before Connect
  // returns. The host name matters now, since it is checked against the certificate.
  ConnectOptions st = Plain();
  st.host = "localhost";
  auto upgraded = Client::Connect(st);
  ASSERT_TRUE(upgraded.has_value()) << upgraded.error();
  EXPECT_TRUE((*upgraded)->IsTls());
  // What was announced before the upgrade no longer counts. The list has to be read again over
  // TLS, where STARTTLS is not offered.
  EXPECT_FALSE((*upgraded)->HasCapability("STARTTLS"));
  ASSERT_TRUE((*upgraded)->Login(kUser, kPass).has_value());
  EXPECT_THAT(server_->Transcript(), HasSubstr("STARTTLS\nS1 "));

  ConnectOptions no_upgrade = Plain();
  no_upgrade.starttls = false;
  auto plain = Client::Connect(no_upgrade);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE((*plain)->IsTls());

  ConnectOptions tls = Plain();
  tls.tls = true;
  tls.port = std::to_string(server_->tls_port());
  // The certificate covers both the name and the address, so verification passes for either.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    tls.host = host;
    auto c = Client::Connect(tls);
    ASSERT_TRUE(c.has_value()) << host << ": " << c.error();
    EXPECT_TRUE((*c)->IsTls());
  }

  // TLS towards a plain port fails instead of hanging.
  ConnectOptions tls_on_plain = Plain();
  tls_on_plain.tls = true;
  // Bounds the wait in case neither side says anything the other understands. Only the failure is
  // checked, as its kind may depend on which side gives up first.
  tls_on_plain.greeting_timeout = std::chrono::milliseconds(5000);
  auto wrong_port = Client::Connect(tls_on_plain);
  ASSERT_FALSE(wrong_port.has_value());

  // Takes effect on the next Connect, so the trust store must be read for each connection and not
  // kept from the earlier, successful ones.
  setenv("SSL_CERT_FILE", (kCa + "/other-ca.pem").c_str(), 1);
  tls.host = "localhost";
  auto unknown_ca = Client::Connect(tls);
  ASSERT_FALSE(unknown_ca.has_value());
  EXPECT_EQ(unknown_ca.error().kind, ErrorKind::kTls);
  EXPECT_THAT(unknown_ca.error().message, HasSubstr("certificate verify failed"));
  // If the upgrade fails, the connection fails; the client must not carry on in plain text.
  auto unknown_ca_starttls = Client::Connect(st);
  ASSERT_FALSE(unknown_ca_starttls.has_value());
  EXPECT_EQ(unknown_ca_starttls.error().kind, ErrorKind::kTls);
}

TEST_F(ClientTest, PrivateCaFileIsTrustedBesideOrInsteadOfTheSystemStore) {
  Options o = TlsOptions();
  StartServer(o);
  struct Case {
    const char* name;
    const char* system;  // SSL_CERT_FILE: the system's store
    Trust trust;
    bool trusted;
  };
  const std::string ca = kCa + "/ca.pem", other = kCa + "/other-ca.pem";
  // trust names an extra CA file and says whether it is the only one used. In the second row the
  // server's CA is found in the system's store although ca_file is another one; in the third row
  // the same pair fails because the store is left out.
  const Case cases[] = {
      {"the server's CA as ca_file", "other-ca.pem", {ca, false}, true},
      {"another ca_file beside the system's", "ca.pem", {other, false}, true},
      {"ca_only leaves the system's store out", "ca.pem", {other, true}, false},
      {"ca_only with the server's CA", "other-ca.pem", {ca, true}, true},
      {"no ca_file", "other-ca.pem", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("SSL_CERT_FILE", (kCa + "/" + c.system).c_str(), 1);
    // Each row is tried over both ways into TLS, since both must apply the same trust settings.
    for (bool implicit : {true, false}) {
      ConnectOptions options = Plain();
      options.host = "localhost";
      options.trust = c.trust;
      if (implicit) {
        options.tls = true;
        options.port = std::to_string(server_->tls_port());
      }
      auto connected = Client::Connect(options);
      EXPECT_EQ(connected.has_value(), c.trusted) << (implicit ? "implicit TLS" : "STARTTLS");
      // error() may be read only from a failed result, so the message is looked at only when the
      // connection failed as expected.
      if (!c.trusted && !connected) {
        EXPECT_THAT(connected.error().message, HasSubstr("certificate verify failed"));
      }
    }
  }
  // A CA file that cannot be read is an error of its own.
  setenv("SSL_CERT_FILE", other.c_str(), 1);
  ConnectOptions missing = Plain();
  missing.tls = true;
  missing.port = std::to_string(server_->tls_port());
  missing.host = "localhost";
  missing.trust = {kCa + "/absent.pem", false};
  auto r = Client::Connect(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message, HasSubstr("cannot read the CA file " + kCa + "/absent.pem"));
}

TEST_F(ClientTest, WrongHostNameIsRefused) {
  Options o = TlsOptions();
  // The server's CA is trusted through SetUp, so the host name alone can make the verification
  // fail.
  o.listen = "127.0.0.2";  // loopback, but not in the certificate
  StartServer(o);
  ConnectOptions c = Plain();
  c.host = "127.0.0.2";
  c.tls = true;
  c.port = std::to_string(server_->tls_port());
  auto r = Client::Connect(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kTls);
  EXPECT_THAT(r.error().message, HasSubstr("certificate verify failed"));
}

TEST_F(ClientTest, GreetingTimeoutAndRefusedConnection) {
  Options o = BaseOptions();
  o.greeting_delay = std::chrono::milliseconds(3000);
  StartServer(o);
  ConnectOptions c = Plain();
  c.greeting_timeout = std::chrono::milliseconds(100);
  auto r = Client::Connect(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kTimeout);
  EXPECT_THAT(r.error().message, HasSubstr("no greeting"));
  // Taken before Stop, so that the next attempt goes to the port that has just been closed.
  std::uint16_t port = server_->port();
  server_->Stop();

  c.port = std::to_string(port);  // nobody listens there any more
  auto refused = Client::Connect(c);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::kConnection);
  // The top-level domain .invalid is reserved and does not resolve. A failed lookup is reported
  // with the same kind as a refused connection.
  c.host = "no-such-host.invalid";
  auto unresolved = Client::Connect(c);
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_EQ(unresolved.error().kind, ErrorKind::kConnection);
}

// The greeting wait is the idle time when that is limited, a bounded default
// when it is not, or what the caller asks for explicitly.
TEST(GreetingWaitTest, FollowsTheIdleTimeout) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // An idle time of zero means no limit, so the first row falls back to the default, 60 s. An
  // explicit wait wins in both directions: over no limit in the fourth row, and over the longer
  // 300 s in the last.
  struct Case {
    milliseconds idle;
    std::optional<milliseconds> explicit_wait;
    milliseconds want;
  } cases[] = {
      {milliseconds(0), std::nullopt, kDefaultGreetingTimeout},
      {seconds(1), std::nullopt, seconds(1)},
      {seconds(300), std::nullopt, seconds(300)},
      {milliseconds(0), seconds(5), seconds(5)},
      {seconds(300), seconds(5), seconds(5)},
  };
  EXPECT_EQ(kDefaultGreetingTimeout, seconds(60));
  for (const Case& c : cases) {
    ConnectOptions o;
    o.idle_timeout = c.idle;
    o.greeting_timeout = c.explicit_wait;
    EXPECT_EQ(GreetingWait(o).count(), c.want.count())
        << "idle " << c.idle.count() << " ms, explicit " << (c.explicit_wait ? c.explicit_wait->count() : -1);
  }
}

// A server that accepts and never greets holds the connection only as long
// as the idle time allows; one that greets late but within it is waited for,
// also when the idle time is not limited.
TEST_F(ClientTest, GreetingIsAwaitedForTheIdleTime) {
  Options silent = BaseOptions();
  silent.greeting_delay = std::chrono::hours(1);  // never within the test
  StartServer(silent);
  ConnectOptions c = Plain();
  // No explicit greeting timeout is set, so the wait must come from this value; the exact message
  // below shows the one second that was used.
  c.idle_timeout = std::chrono::seconds(1);
  const auto start = std::chrono::steady_clock::now();
  auto r = Client::Connect(c);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kTimeout);
  EXPECT_EQ(r.error().message, "no greeting from the server within 1 s");
  // Not the fixed minute the wait used to take, whatever the idle time.
  EXPECT_LT(waited, std::chrono::seconds(30));
  // Stop has to return promptly although a connection is still waiting out its hour of delay.
  server_->Stop();

  Options late = BaseOptions();
  late.greeting_delay = std::chrono::seconds(2);
  StartServer(late);
  // The greeting comes after 2 s. Zero leaves the default of 60 s and the other case allows 8 s,
  // so both waits are long enough.
  for (auto idle : {std::chrono::seconds(0), std::chrono::seconds(8)}) {
    SCOPED_TRACE(idle.count());
    ConnectOptions l = Plain();
    l.idle_timeout = idle;
    auto ok = Client::Connect(l);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_TRUE((*ok)->Login(kUser, kPass).has_value());
  }
}

// Until Connect returns, every wait is bounded by the greeting wait, also
// the CAPABILITY asked for a greeting without one while the idle time is not
// limited; afterwards the idle time applies.
TEST_F(ClientTest, OpeningExchangeIsBoundedByTheGreetingWait) {
  Options o = BaseOptions();
  o.greeting_capability = false;
  // "#1" hits only the first CAPABILITY the server sees, counted across connections: the first
  // client stalls on it and the second gets its answer. NOOP has no number and stalls whenever it
  // is sent.
  o.faults = {testserver::ParseFault("CAPABILITY#1=STALL").value(),
              testserver::ParseFault("NOOP=STALL").value()};
  StartServer(o);
  ConnectOptions c = Plain();
  c.idle_timeout = std::chrono::milliseconds(0);
  c.greeting_timeout = std::chrono::seconds(1);
  auto stalled = Client::Connect(c);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().kind, ErrorKind::kTimeout);
  // The greeting did arrive, so the message speaks of data and not of a greeting; the 1 s is the
  // greeting timeout, as there is no idle limit.
  EXPECT_EQ(stalled.error().message, "no data from the server for 1 s");

  // The two limits now differ the other way round. A NOOP that still followed the greeting timeout
  // would report 5 s instead of 1 s.
  c.idle_timeout = std::chrono::seconds(1);
  c.greeting_timeout = std::chrono::seconds(5);
  auto client = Client::Connect(c);  // its CAPABILITY is answered
  ASSERT_TRUE(client.has_value()) << client.error();
  auto noop = (*client)->Noop();
  ASSERT_FALSE(noop.has_value());
  EXPECT_EQ(noop.error().kind, ErrorKind::kTimeout);
  EXPECT_EQ(noop.error().message, "no data from the server for 1 s");
}

// A listener whose accept queue is full drops further SYNs, so a connection
// attempt to it neither succeeds nor fails until the connect timeout.
TEST_F(ClientTest, ConnectTimeout) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(l, 0);
  // The port stays 0, so the kernel picks a free one at bind and getsockname reads it back.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(l, 0), 0);
  socklen_t len = sizeof sa;
  getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  std::vector<int> fillers;
  // With a backlog of 0 the queue has room for very little, and four attempts are more than enough
  // to fill it. The sockets are non-blocking because the later ones would hang here; their results
  // do not matter.
  for (int i = 0; i < 4; ++i) {
    int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(f, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(f);
  }
  // Built by hand, since Plain() needs a running server.
  ConnectOptions c;
  c.host = "127.0.0.1";
  c.port = std::to_string(ntohs(sa.sin_port));
  c.connect_timeout = std::chrono::milliseconds(300);
  auto r = Client::Connect(c);
  // Closed before the ASSERT, which leaves the test on failure and would leak the sockets.
  for (int f : fillers) close(f);
  close(l);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kTimeout) << r.error();
}

TEST_F(ClientTest, StreamingFetchDeliversEachResponseToTheHandler) {
  Options o = BaseOptions();
  o.flag_update_in_fetch = true;
  StartServer(o);
  const int kCount = 300;
  std::vector<std::string> bodies;
  server_->AddFolder(kUser, {"Big", {}, {}, {}, {}, {}, {}, {}}).value();
  // Bodies grow by 37 bytes from message to message, so their ends fall at ever different places
  // in the read buffer. Each ends in NUL, CR, LF and 0xFF, with the length given explicitly
  // because of the NUL, to show that literals are passed on byte for byte.
  for (int i = 0; i < kCount; ++i) {
    bodies.push_back("Subject: " + std::to_string(i) + "\r\n\r\n" +
                     std::string(static_cast<std::size_t>(i * 37), 'x') + std::string("\0\r\n\xff", 4));
    server_->AddMessage(kUser, {"Big", bodies.back(), {}, ""}).value();
  }
  auto c = ConnectAndLogin(Plain());
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->Select("Big")->exists, static_cast<std::uint32_t>(kCount));
  int n = 0, flag_only = 0;
  auto done = c->Fetch("1:*", "UID BODY[]", [&](Response& r) {
    auto v = ParseFetch(r);
    ASSERT_TRUE(v.has_value());
    // The server mixes in one FETCH response that only reports flags. It has no body and must not
    // be counted as one of the messages, or n would be off by one from there on.
    if (!v->body) {
      ++flag_only;
      return;
    }
    // An ASSERT in the handler leaves only this call of it, so it guards the index into bodies but
    // does not stop the fetch.
    ASSERT_LT(n, kCount);
    EXPECT_EQ(v->uid, static_cast<std::uint32_t>(n + 1));
    EXPECT_EQ(v->body->text, bodies[static_cast<std::size_t>(n)]);
    ++n;
  });
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(n, kCount);
  EXPECT_EQ(flag_only, 1);
  // Responses given to a handler are not collected as well, so a large fetch does not pile up in
  // memory.
  EXPECT_TRUE(done->data.empty());
  EXPECT_THAT(server_->Transcript(), HasSubstr("FETCH 1:* (UID BODY[])"));

  // Without a handler the responses are collected; the fetch marked them seen.
  auto collected = c->UidFetch("2", "FLAGS");
  ASSERT_TRUE(collected.has_value());
  ASSERT_EQ(collected->data.size(), 1u);
  EXPECT_EQ(ParseFetch(collected->data[0])->flags->list, std::vector<Value>{Value::Atom("\\Seen")});
}

// A throttled connection reads and writes in small pieces; over TLS a
// piece may leave the rest of a record waiting inside the TLS layer, which
// must be read without waiting on the socket.
TEST_F(ClientTest, ThrottledConnectionsCarryEveryByteAndLeaveTheThrottleWhenClosed) {
  Options o = TlsOptions();
  StartServer(o);
  server_->AddFolder(kUser, {"Big", {}, {}, {}, {}, {}, {}, {}}).value();
  std::vector<std::string> bodies;
  std::uint64_t total = 0;
  for (int i = 0; i < 12; ++i) {
    // The filler runs from 20000 to 20000 + 11 * 3001 = 53011 bytes, each message with its own
    // letter, so mixed-up or lost pieces would show.
    bodies.push_back("Subject: " + std::to_string(i) + "\r\n\r\n" +
                     std::string(static_cast<std::size_t>(20000 + i * 3001), static_cast<char>('a' + i)) +
                     "\r\n");
    server_->AddMessage(kUser, {"Big", bodies.back(), {}, ""}).value();
    total += bodies.back().size();
  }
  const std::string appended = "Subject: up\r\n\r\n" + std::string(100000, 'u') + "\r\n";
  constexpr std::uint64_t kRate = 64u << 20;
  // Shared by both rounds and handed over by address, so they must outlive each client that uses
  // them. Booked() keeps adding up across connections, hence the differences taken below.
  Throttle reads(kRate), writes(kRate);
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    ConnectOptions options = Plain();
    options.host = "localhost";
    if (tls) {
      options.tls = true;
      options.port = std::to_string(server_->tls_port());
    } else {
      options.starttls = false;
    }
    options.read_throttle = &reads;
    options.write_throttle = &writes;
    const std::uint64_t read_before = reads.Booked(), written_before = writes.Booked();
    {
      // Lives only in the inner block: its end closes the connection, and with it the client's
      // place in the throttle.
      auto c = ConnectAndLogin(options);
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(c->IsTls(), tls);
      ASSERT_TRUE(c->Select("Big").has_value());
      std::size_t n = 0;
      // The range is fixed at 1:12 because the first round appends a thirteenth message, which the
      // second round must not fetch.
      auto done = c->Fetch("1:12", "BODY.PEEK[]", [&](Response& r) {
        auto v = ParseFetch(r);
        ASSERT_TRUE(v.has_value() && v->body);
        ASSERT_LT(n, bodies.size());
        EXPECT_EQ(v->body->text, bodies[n]) << n;
        ++n;
      });
      ASSERT_TRUE(done.has_value()) << done.error();
      EXPECT_EQ(n, bodies.size());
      ASSERT_TRUE(c->Append("Big", {}, std::nullopt, appended).has_value());
      EXPECT_EQ(server_->Messages(kUser, "Big").back().data, appended);
      // The connection counts as a reader: one more halves the share.
      reads.AddReader();
      // One reader alone gets a window of kRate / 20, which is 3355443 bytes; the connection and
      // the added reader together get half, 1677721. The extra reader is removed again so that the
      // counts stay balanced.
      EXPECT_EQ(reads.Window(), kRate / 40);
      reads.RemoveReader();
    }
    // At least, not exactly: command lines and response framing are booked along with the message
    // bytes.
    EXPECT_GE(reads.Booked() - read_before, total);
    EXPECT_GE(writes.Booked() - written_before, appended.size());
  }
  // The closed connections left the throttle: a new reader has it alone.
  reads.AddReader();
  // Had either connection stayed registered, the new reader would share the window and this would
  // be kRate / 40 or less.
  EXPECT_EQ(reads.Window(), kRate / 20);
}

TEST_F(ClientTest, DroppedConnectionAndMalformedResponseAreErrors) {
  Options o = BaseOptions();
  // greeting, LOGIN OK, 6 SELECT lines + OK, then 2 FETCH responses.
  o.drop_after = 1 + 1 + 7 + 2;
  StartServer(o);
  auto c = ConnectAndLogin(Plain());
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Select("Calendar").has_value());
  int seen = 0;
  auto r = c->Fetch("1:*", "UID BODY[]", [&](Response&) { ++seen; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kConnection);
  // Calendar has three messages and the connection ends after two. The complete responses still
  // reach the handler before the error is returned.
  EXPECT_EQ(seen, 2);
  // A lost connection stays lost: later commands fail with the same kind of error.
  auto next = c->Noop();
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().kind, ErrorKind::kConnection);
  server_->Stop();

  Options m = BaseOptions();
  m.malformed_command = "NOOP";
  StartServer(m);
  auto c2 = ConnectAndLogin(Plain());
  ASSERT_NE(c2, nullptr);
  auto bad = c2->Noop();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ErrorKind::kProtocol);
  EXPECT_THAT(bad.error().message, HasSubstr("closing quote"));
}

TEST_F(ClientTest, IdleTimeoutBreaksAStalledConnectionButNotASlowStream) {
  Options o = BaseOptions();
  // FETCH stalls after one response, APPEND without taking its data. The first case tests the
  // limit on reading, the second the one on writing.
  o.faults = {testserver::ParseFault("FETCH=STALL:1").value(),
              testserver::ParseFault("APPEND=STALL").value()};
  StartServer(o);
  ConnectOptions options = Plain();
  options.idle_timeout = std::chrono::milliseconds(300);
  auto c = ConnectAndLogin(options);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Select("Calendar").has_value());
  int seen = 0;
  auto fetched = c->Fetch("1:*", "UID BODY[]", [&](Response&) { ++seen; });
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().kind, ErrorKind::kTimeout);
  EXPECT_EQ(seen, 1);  // what came before the stall was delivered
  EXPECT_TRUE(c->Broken());
  EXPECT_EQ(c->BreakCause(), fetched.error().message);
  // Later commands on a broken connection report the original cause, here a timeout and not a
  // general connection error.
  EXPECT_EQ(c->Noop().error().kind, ErrorKind::kTimeout);

  // A server that stops reading: the APPEND literal cannot be written.
  auto w = ConnectAndLogin(options);
  ASSERT_NE(w, nullptr);
  // 64 MiB is far more than the socket buffers hold, so the write must block once the server stops
  // reading.
  auto appended = w->Append("Calendar", {}, std::nullopt, std::string(64u << 20, 'x'));
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().kind, ErrorKind::kTimeout);
  EXPECT_THAT(appended.error().message, HasSubstr("the server took no data for"));
}

TEST_F(ClientTest, HandlerThatRaisesAbandonsTheCommandAndTheConnection) {
  StartServer(BaseOptions());
  auto c = ConnectAndLogin(Plain());
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Select("Calendar").has_value());
  // The exception passes through Fetch to the caller and leaves the remaining responses unread. A
  // later command would take them for its own replies, so the client marks the connection broken
  // instead.
  EXPECT_THROW((void)c->Fetch("1:*", "UID BODY[]", [](Response&) { throw std::runtime_error("give up"); }),
               std::runtime_error);
  EXPECT_TRUE(c->Broken());
  EXPECT_FALSE(c->Noop().has_value());
}

TEST_F(ClientTest, InjectedNoAndBadCarryServerTextAndLeaveConnectionUsable) {
  Options o = BaseOptions();
  // The first fault applies to one argument only, so creating "Fine" succeeds. The second hits
  // just the first search, so the same search works when repeated on the same connection.
  o.faults = {testserver::ParseFault("CREATE Broken=NO:Quota exceeded").value(),
              testserver::ParseFault("UID SEARCH#1=BAD:Search failed").value()};
  StartServer(o);
  auto c = ConnectAndLogin(Plain());
  ASSERT_NE(c, nullptr);
  auto created = c->Create("Broken");
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), (kvr::Error{"Quota exceeded", ErrorKind::kNo}));
  ASSERT_TRUE(c->Create("Fine").has_value());
  ASSERT_TRUE(c->Select("Calendar").has_value());
  auto s1 = c->UidSearchHeader("X-Zykmigrator-Sourceref", "OUID-12 ");
  ASSERT_FALSE(s1.has_value());
  EXPECT_EQ(s1.error(), (kvr::Error{"Search failed", ErrorKind::kBad}));
  // The blank at the end of the key is significant: without it the search would also match longer
  // identifiers that start with the same digits.
  auto s2 = c->UidSearchHeader("X-Zykmigrator-Sourceref", "OUID-12 ");
  ASSERT_TRUE(s2.has_value()) << s2.error();
  EXPECT_EQ(*s2, std::vector<std::uint32_t>{1});
}

TEST_F(ClientTest, SearchStoreExpungeAppend) {
  StartServer(BaseOptions());
  auto c = ConnectAndLogin(Plain());
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Select("Calendar").has_value());
  struct Search {
    std::string key;
    std::vector<std::uint32_t> uids;
  };
  // Keys are substrings of the value, case-insensitive: a word may match the
  // end of a longer word and a key may span words.
  for (const Search& s : {Search{"OUID-12 ", {1}}, Search{"OUID-1 ", {3}}, Search{"ouid-12", {1, 2}},
                          Search{"OUID-7 ", {}}, Search{"UID-12 ", {1}}, Search{"23 hash-b", {2}},
                          Search{"OUID-12 HASH-bbb", {}}, Search{"HASH-CCC", {3}}}) {
    auto r = c->UidSearchHeader("X-Zykmigrator-Sourceref", s.key);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, s.uids) << s.key;
  }
  EXPECT_THAT(server_->Transcript(),
              HasSubstr("UID SEARCH CHARSET UTF-8 HEADER \"X-Zykmigrator-Sourceref\" \"OUID-12 \""));

  // Deleting 1 and 3 of three messages gives two EXPUNGE responses, and the client must lower its
  // own count from 3 to 1 as it reads them. The message left keeps UID 2 although its sequence
  // number changes.
  ASSERT_TRUE(c->UidStore("1,3", "+FLAGS.SILENT", {"\\Deleted"}).has_value());
  auto ex = c->Expunge();
  ASSERT_TRUE(ex.has_value());
  EXPECT_EQ(ex->data.size(), 2u);
  EXPECT_EQ(c->selected()->exists, 1u);
  auto left = server_->Messages(kUser, "Calendar");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].uid, 2u);
  // Searches see expunges and appends made after an earlier search.
  EXPECT_EQ(c->UidSearchHeader("X-Zykmigrator-Sourceref", "ouid-12").value(), std::vector<std::uint32_t>{2});
  ASSERT_TRUE(c->Append("Calendar", {}, std::nullopt, "X-Zykmigrator-Sourceref: OUID-12 HASH-new\r\n\r\nx")
                  .has_value());
  // Message 1, which matched this key before, is gone. The appended one gets UID 4, the next one
  // free, since UIDs of expunged messages are not used again.
  EXPECT_EQ(c->UidSearchHeader("X-Zykmigrator-Sourceref", "OUID-12 ").value(), std::vector<std::uint32_t>{4});

  // The explicit length keeps the NUL from ending the string; the same 26 is the literal size
  // expected on the wire.
  const std::string msg("Subject: x\r\n\r\nline\r\n\0bin\xe9\r\n", 26);
  struct AppendCase {
    bool literal_plus;
    std::string wire;
  };
  for (const AppendCase& a : {AppendCase{true, "{26+}"}, AppendCase{false, "{26}"}}) {
    Options o = BaseOptions();
    o.capabilities = {"IMAP4rev1"};
    if (a.literal_plus) o.capabilities.push_back("LITERAL+");
    StartServer(o);
    auto c2 = ConnectAndLogin(Plain());
    ASSERT_NE(c2, nullptr);
    // Flags and date are optional parts of APPEND and stand before the literal in this order. Year
    // 1 checks that the year is padded to four digits.
    auto r = c2->Append("Work", {"\\Seen"}, InternalDate{1, 1, 1, 0, 0, 0, 0}, msg);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->code, "APPENDUID");
    auto stored = server_->Messages(kUser, "Work");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].data, msg);
    EXPECT_EQ(stored[0].internal_date, "01-Jan-0001 00:00:00 +0000");
    EXPECT_EQ(stored[0].flags, std::vector<std::string>{"\\Seen"});
    EXPECT_THAT(server_->Transcript(),
                HasSubstr("APPEND \"Work\" (\\Seen) \"01-Jan-0001 00:00:00 +0000\" " + a.wire));
    // The result must be the same NO whether the data was sent ahead with LITERAL+ or announced
    // first.
    auto missing = c2->Append("Nope", {}, std::nullopt, "Subject: y\r\n\r\n");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, ErrorKind::kNo);
  }
}

TEST_F(ClientTest, NonAsciiMailboxNamesTravelAsModifiedUtf7) {
  StartServer(BaseOptions());
  auto c = ConnectAndLogin(Plain());
  ASSERT_NE(c, nullptr);
  // Split in two because a hex escape takes in all hex digits that follow, and the "c" of the next
  // part is one. On the wire each accented letter becomes base64 of its UTF-16 form: U+00C9 is the
  // bytes 00 C9, which gives "&AMk-".
  const std::string name =
      "\xc3\x89v\xc3\xa9nements/Br\xc3\xbc"
      "cke";
  ASSERT_TRUE(c->Create(name).has_value());
  EXPECT_THAT(server_->Transcript(), HasSubstr("CREATE \"&AMk-v&AOk-nements/Br&APw-cke\""));
  auto list = c->List("", "*");
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> names;
  // ParseList decodes the name again, so what was created in UTF-8 must come back as the same
  // bytes.
  for (const Response& r : list->data) names.push_back(ParseList(r).value().name);
  EXPECT_THAT(names, ::testing::Contains(name));
  EXPECT_THAT(names, ::testing::Contains("Kalender/\xc3\x9c"
                                         "bersicht"));
  EXPECT_THAT(names, ::testing::Contains("INBOX"));
  ASSERT_TRUE(c->Select(name).has_value());

  // Four ways to be no LIST response: another label, no attribute list, no name, and a list where
  // the delimiter belongs.
  for (const char* bad : {"* ZYKLIST () \"/\" x (FUID 1)\r\n", "* LIST \"/\" x\r\n", "* LIST () \"/\"\r\n",
                          "* LIST () (x) y\r\n"}) {
    EXPECT_FALSE(ParseList(ParseResponse(bad).value()).has_value()) << bad;
  }
  // NIL as delimiter means a flat name space and becomes an empty string. INBOX is written in
  // upper case whatever the server sends, and data after the name is kept in extra.
  auto inbox = ParseList(ParseResponse("* LIST (\\Noinferiors) NIL inbox (FUID 3)\r\n").value());
  ASSERT_TRUE(inbox.has_value());
  EXPECT_EQ(inbox->name, "INBOX");
  EXPECT_EQ(inbox->delim, "");
  EXPECT_EQ(inbox->extra.size(), 1u);
}

TEST(FormatTest, ArgumentsAndDates) {
  struct Case {
    Arg arg;
    bool literal_plus;
    std::string wire;
  };
  // A string is quoted unless it holds CR, LF, NUL or a byte above 127, which need a literal. Its
  // size counts bytes: "two", CR LF and "lines" make 3 + 2 + 5 = 10. A mailbox name is converted
  // first, so "&", the escape sign of modified UTF-7, becomes "&-".
  const Case cases[] = {
      {Arg::Atom("BODY[]"), false, "BODY[]"},
      {Arg::String(""), false, "\"\""},
      {Arg::String("a\"b\\c"), false, "\"a\\\"b\\\\c\""},
      {Arg::String("two\r\nlines"), false, "{10}\r\ntwo\r\nlines"},
      {Arg::String(std::string("nul\0", 4)), true, std::string("{4+}\r\nnul\0", 10)},
      {Arg::String("caf\xc3\xa9"), false, "{5}\r\ncaf\xc3\xa9"},
      {Arg::Number(4294967295u), false, "4294967295"},
      {Arg::List({Arg::Number(12), Arg::Number(5)}), false, "(12 5)"},
      {Arg::List({}), false, "()"},
      {Arg::Mailbox("inbox"), false, "\"INBOX\""},
      {Arg::Mailbox("A&B"), false, "\"A&-B\""},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatArg(c.arg, c.literal_plus), c.wire);

  // The last field is the zone offset in minutes: 90 becomes +0130 and -300 becomes -0500. The
  // time is written as given and not shifted by it, and a default date gives the first day of year
  // 1.
  EXPECT_EQ(FormatInternalDate({2024, 3, 5, 9, 7, 2, 90}), "05-Mar-2024 09:07:02 +0130");
  EXPECT_EQ(FormatInternalDate({1999, 12, 31, 23, 59, 59, -300}), "31-Dec-1999 23:59:59 -0500");
  EXPECT_EQ(FormatInternalDate({}), "01-Jan-0001 00:00:00 +0000");
}

}  // namespace
}  // namespace kvr::imap
