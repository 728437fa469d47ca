/*
 * Exercises the vendor IMAP commands of a connection against a test server that each case starts
 * on the local host, and the parser of ID replies on hand-written response lines. Open starts a
 * server that speaks one dialect, connects a client to it and, unless told otherwise, logs in. The
 * server tests check both ends: the parsed result the client returns, and what the server recorded
 * in its transcript or folder list. The parser tests need no server, as ParseIdLine turns one line
 * of text into the responses that ParseIdReply reads.
 */
#include "zykimap/connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imap/reader.h"
#include "support/test_server.h"

namespace kvr::zykimap {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testserver::Dialect;

const std::string kData = KVR_TEST_DATA_DIR;
constexpr const char* kUser = "u1@example.com";
constexpr const char* kPass = "secret";

// Members are destroyed in reverse order, so the client goes away before the server it is
// connected to. Keep the server declared first.
struct Peer {
  std::unique_ptr<testserver::Server> server;
  std::unique_ptr<Connection> client;
};

// The adjust callback runs after the dialect, mailboxes and user are filled in and before the
// server starts, so it can override any of them. With login false the session stays
// unauthenticated, which the refusal and ID tests rely on.
Peer Open(Dialect dialect, std::function<void(testserver::Options&)> adjust = {}, bool login = true) {
  testserver::Options o;
  o.dialect = dialect;
  o.mailboxes = testserver::LoadDescription(kData + "/mailboxes.txt").value();
  o.users[kUser] = kPass;
  if (adjust) adjust(o);
  Peer p;
  p.server = testserver::Server::Start(o).value();
  imap::ConnectOptions co;
  co.host = "127.0.0.1";
  co.port = std::to_string(p.server->port());
  auto c = imap::Client::Connect(co);
  EXPECT_TRUE(c.has_value()) << c.error();
  p.client = NewConnection(std::move(*c));
  if (login) {
    EXPECT_TRUE(p.client->client().Login(kUser, kPass).has_value());
  }
  return p;
}

TEST(CustomClientTest, VendorCommandsWireFormsAndReplies) {
  Peer p = Open(Dialect::kZykora);
  Connection& c = *p.client;
  auto start = c.ZykStart("10.1.0");
  ASSERT_TRUE(start.has_value()) << start.error();
  EXPECT_EQ(start->data.size(), 1u);  // the ZYKVERSION line belongs to ZYKSTART
  EXPECT_EQ(start->data[0].label, "ZYKVERSION");

  auto list = c.ZykList();
  ASSERT_TRUE(list.has_value()) << list.error();
  std::map<std::string, std::vector<imap::Value>> vendor;
  for (const auto& r : list->data) {
    auto e = imap::ParseList(r);
    ASSERT_TRUE(e.has_value()) << e.error();
    // Exactly one extra item must follow the usual LIST fields, which also makes the extra[0]
    // access below valid.
    ASSERT_EQ(e->extra.size(), 1u) << r;
    vendor[e->name] = e->extra[0].list;
  }
  using imap::Value;
  // The vendor item is a flat list of alternating names and values, here FUID 5, FUSERID 12 and
  // FTYPE EVENTS. The comparison covers the kind of each value too, numbers against atoms.
  EXPECT_EQ(vendor["Calendar"],
            (std::vector<Value>{Value::Atom("FUID"), Value::Number(5), Value::Atom("FUSERID"),
                                Value::Number(12), Value::Atom("FTYPE"), Value::Atom("EVENTS")}));
  // The literal is split because a hex escape takes in every hex digit that follows, and the "be"
  // of "bersicht" would otherwise become part of \x9c.
  EXPECT_EQ(vendor.count("Kalender/\xc3\x9c"
                         "bersicht"),
            1u);
  EXPECT_EQ(vendor.count("INBOX"), 1u);

  ASSERT_TRUE(c->Create("Work/Neu").has_value());
  // Zero means not found. The id of the new folder is looked up on the server, since the test
  // needs it for the type change.
  std::uint32_t fuid = 0;
  for (const auto& f : p.server->Folders(kUser)) {
    if (f.name == "Work/Neu") fuid = f.fuid;
  }
  ASSERT_NE(fuid, 0u);
  auto typed = c.ZykSetFolderType(1, fuid, "EVENTS");
  ASSERT_TRUE(typed.has_value()) << typed.error();
  auto wrong = c.ZykSetFolderType(fuid, 1, "EVENTS");  // order matters: owner first
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, ErrorKind::kNo);
  // Reads the type back from the server's own folders, so an OK reply alone does not pass, and the
  // refused call with swapped ids must not have undone the change.
  bool events = false;
  for (const auto& f : p.server->Folders(kUser))
    events = events || (f.name == "Work/Neu" && f.ftype == "EVENTS");
  EXPECT_TRUE(events);

  const std::string t = p.server->Transcript();
  // Each pattern starts with the blank after the command tag, so the match does not depend on the
  // tag's value.
  EXPECT_THAT(t, HasSubstr(" ZYKSTART 10.1.0 ()\n"));
  EXPECT_THAT(t, HasSubstr(" ZYKLIST () \"*\" (FUID FUSERID FTYPE)\n"));
  EXPECT_THAT(t, HasSubstr(" ZYKSETTYPE (1 " + std::to_string(fuid) + ") EVENTS\n"));
}

TEST(CustomClientTest, VendorCommandsAreRefusedBeforeLogin) {
  Peer p = Open(Dialect::kZykora, {}, false);
  // All three commands have run by the time the first result is checked. The transcript check
  // after the loop then shows that none of them reached the server, so the refusal comes from the
  // client side.
  for (auto r :
       {p.client->ZykStart("10.1.0"), p.client->ZykList(), p.client->ZykSetFolderType(12, 5, "EVENTS")}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::kRefused);
  }
  EXPECT_THAT(p.server->Transcript(), Not(HasSubstr("ZYK")));
}

// An empty option drops the parenthesised group from the command altogether: "CLASS" gives LIST
// (CLASS) "" "*", while "" gives LIST "" "*" with no empty pair of parentheses.
TEST(CustomClientTest, ListExtendedPerDialect) {
  struct Case {
    Dialect dialect;
    std::string option;
    std::string wire;
    std::string calendar_attrs;  // attribute list of "Calendar" as received
  };
  const Case cases[] = {
      {Dialect::kKerio, "X-ALL", " LIST (X-ALL) \"\" \"*\"\n", "(\\HasNoChildren \\Keriocalendar)"},
      {Dialect::kCommunigate, "CLASS", " LIST (CLASS) \"\" \"*\"\n",
       "(\\HasNoChildren (\"IPF.Appointment\"))"},
      {Dialect::kZykora, "", " LIST \"\" \"*\"\n", "(\\HasNoChildren)"},
  };
  for (const Case& c : cases) {
    Peer p = Open(c.dialect);
    auto r = p.client->ListExtended(c.option, "", "*");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_THAT(p.server->Transcript(), HasSubstr(c.wire));
    // Stays empty if no Calendar line arrives, which fails the comparison below. Going back to
    // wire form lets one string describe plain flags as well as the nested list of the CommuniGate
    // row.
    std::string attrs;
    for (const auto& line : r->data) {
      auto e = imap::ParseList(line).value();
      if (e.name == "Calendar") attrs = imap::Value::List(e.attrs).ToWire();
    }
    EXPECT_EQ(attrs, c.calendar_attrs);
  }
  // A selection option the server does not know is its BAD, returned as is.
  Peer p = Open(Dialect::kZykora);
  auto bad = p.client->ListExtended("X-ALL", "", "*");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ErrorKind::kBad);
  EXPECT_THAT(bad.error().message, HasSubstr("X-ALL"));
}

TEST(CustomClientTest, GetIdSendsListWithEmptyStringOnlyWhenAnnounced) {
  Peer p = Open(Dialect::kKerio, {}, false);
  auto id = p.client->GetID();
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_EQ(*id, (IDMap{{"name", "Kerio Connect"}, {"version", "9.2.4 patch 1"}}));
  EXPECT_THAT(p.server->Transcript(), HasSubstr(" ID (\"\")\n"));

  // Replaces the announced capabilities with a list that lacks ID. GetID must then fail without
  // sending the command.
  Peer none = Open(
      Dialect::kKerio, [](testserver::Options& o) { o.capabilities = {"IMAP4rev1"}; }, false);
  auto refused = none.client->GetID();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::kNotSupported);
  EXPECT_THAT(none.server->Transcript(), Not(HasSubstr(" ID ")));

  for (const char* reply : {"NIL", "-"}) {
    Peer odd = Open(
        Dialect::kKerio, [&](testserver::Options& o) { o.id_reply = reply; }, false);
    auto empty = odd.client->GetID();
    ASSERT_TRUE(empty.has_value()) << reply;
    EXPECT_TRUE(empty->empty()) << reply;
  }
}

// An empty line yields no response at all, which is a different input from a bare "* ID". The
// closing line break is added here, so the table rows leave it out.
IDMap ParseIdLine(const std::string& line) {
  std::vector<imap::Response> data;
  if (!line.empty()) data.push_back(imap::ParseResponse(line + "\r\n").value());
  return ParseIdReply(data);
}

TEST(ParseGetIdResponseTest, TrimsPairsAndKeepsLastValue) {
  struct Case {
    std::string line;
    IDMap want;
  };
  // Blanks, line breaks and quotes are trimmed from both ends of names and values: the 20 bytes of
  // the {20} literal are a line break, the quoted 15-letter product name and one blank. A NIL
  // value drops only its own pair, but a missing value, a nested list or a number empties the
  // whole map, even when a good pair came first, as in the row that ends in "version".
  const Case cases[] = {
      {"* ID (\"name\" \"Kerio Connect\" \"version\" \"9.2.4\")",
       {{"name", "Kerio Connect"}, {"version", "9.2.4"}}},
      {"* ID (\"name\" \"\\\"Kerio Connect\\\"\")", {{"name", "Kerio Connect"}}},
      {"* ID (\" Name\t\" {20}\r\n\r\n\"CommuniGate Pro\" )", {{"Name", "CommuniGate Pro"}}},
      {"* ID (\"name\" \"a\" \"name\" \"b\")", {{"name", "b"}}},
      {"* ID (name Kerio)", {{"name", "Kerio"}}},
      {"* ID ({4}\r\nname {15}\r\nCommuniGate Pro)", {{"name", "CommuniGate Pro"}}},
      {"* ID (\"name\" \"x\" \"os\" NIL)", {{"name", "x"}}},
      {"* ID (\"name\" \"x\" \"version\")", {}},
      {"* ID (\"name\" (\"x\"))", {}},
      {"* ID (\"version\" 9)", {}},
      {"* ID ()", {}},
      {"* ID NIL", {}},
      {"* ID", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseIdLine(c.line), c.want) << c.line;
}

}  // namespace
}  // namespace kvr::zykimap
