// Folder discovery of the three parsers against the test server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine_support.h"
#include "imap/client.h"
#include "parsers/communigate.h"
#include "parsers/kerio.h"
#include "parsers/zykora.h"
#include "support/folders.h"

namespace kvr::importer::testing {
namespace {

using testserver::CommunigateFolder;
using testserver::Dialect;
using testserver::KerioFolder;
using testserver::ZykoraFolder;
using Tables = std::map<std::string, std::vector<std::string>>;

// The folder paths of each non-empty table.
Tables Names(const parsers::FolderMap& m) {
  Tables out;
  for (std::string_view type : parsers::kFolderTypes) {
    // The table pointer is dereferenced unchecked, so Table must know every type in kFolderTypes.
    // An empty table adds no key, so expectations list just the filled ones.
    for (const auto& [path, folder] : *m.Table(type)) {
      EXPECT_EQ(path, folder->name);
      out[std::string(type)].push_back(path);
    }
  }
  return out;
}

// Connects and logs in to `server`, then lists its folders with `parser`.
Result<parsers::FolderMap> Discover(testserver::Server& server, parsers::Parser& parser, bool zykstart) {
  imap::ConnectOptions o;
  o.host = "127.0.0.1";
  o.port = std::to_string(server.port());
  auto c = imap::Client::Connect(o);
  EXPECT_TRUE(c.has_value());
  // A function with a result cannot use ASSERT. Other failures are recorded and the run goes on,
  // but without a client there is nothing to go on with.
  if (!c) return std::unexpected(c.error());
  auto client = zykimap::NewConnection(std::move(*c));
  EXPECT_TRUE(client->client().Login(kUser, kPass).has_value());
  if (zykstart) {
    EXPECT_TRUE(client->ZykStart("10.1.0").has_value());
  }
  auto folders = parser.GetFolders(*client);
  (void)client->client().Logout();
  // Handed back unchecked, so that a test can expect an error too.
  return folders;
}

// Letter case counts: \KerioCalendar matches nothing, and neither does Mail without flags. Shared
// trees are told by the path: Public FoldersX is left out in spite of a good flag, so the prefix
// is compared without a separator behind it, while plain Public is kept as an event folder.
TEST(KerioFolders, FirstFlagDecidesAndSharedTreesAreSkipped) {
  testserver::MailboxSet set;
  set.folders = {
      KerioFolder("Calendar", {"\\Keriocalendar"}),
      KerioFolder("Contacts", {"\\Keriocontact"}),
      KerioFolder("Tasks", {"\\Keriotodo"}),
      KerioFolder("Notes", {"\\Kerionote"}),
      KerioFolder("Both", {"\\Keriotodo", "\\Keriocontact"}),  // contact is checked first
      KerioFolder("Kalendář/Práce", {"\\Keriocalendar"}),      // modified UTF-7 on the wire
      KerioFolder("Wrong case", {"\\KerioCalendar"}),
      KerioFolder("Public Folders/Calendar", {"\\Keriocalendar"}),
      KerioFolder("Public FoldersX", {"\\Keriocontact"}),
      KerioFolder("Public", {"\\Keriocalendar"}),
      KerioFolder("~bob/Calendar", {"\\Keriocalendar"}),
      KerioFolder("Mail", {}),
  };
  auto server = StartServer(Dialect::kKerio, set);
  ASSERT_TRUE(server);
  parsers::Kerio parser(kUser);
  auto folders = Discover(*server, parser, false);
  ASSERT_TRUE(folders.has_value()) << folders.error();
  EXPECT_EQ(Names(*folders), (Tables{{"TASKS", {"Tasks"}},
                                     {"CONTACTS", {"Both", "Contacts"}},
                                     {"NOTES", {"Notes"}},
                                     {"EVENTS", {"Calendar", "Kalendář/Práce", "Public"}}}));
  EXPECT_EQ(folders->events.at("Calendar")->delim, "/");
  EXPECT_TRUE(folders->events.at("Calendar")->attrs.contains("\\Keriocalendar"));
  EXPECT_FALSE(folders->events.at("Calendar")->skip_import);
  // Checks the request as sent: the parser has to ask for the X-ALL option.
  EXPECT_THAT(server->Transcript(), ::testing::HasSubstr("LIST (X-ALL) \"\" \"*\""));
}

// A folder goes into a table for every known class it carries, so Mixed appears under TASKS and
// CONTACTS. Atom has its class in the third argument, not as a quoted string, and lands nowhere.
// IPF.Note is not IPF.StickyNote, so Other is dropped too, and the leading ~ keeps
// ~shared/Contacts out.
TEST(CommunigateFolders, QuotedClassSublistsOnlyAndSeveralTables) {
  testserver::MailboxSet set;
  set.folders = {
      CommunigateFolder("Calendar", {"IPF.Appointment"}),
      CommunigateFolder("Contacts", {"IPF.Contact"}),
      CommunigateFolder("Tasks", {"IPF.Task"}),
      CommunigateFolder("Notes", {"IPF.StickyNote"}),
      CommunigateFolder("Mixed", {"IPF.Contact", "IPF.Task"}),
      CommunigateFolder("Atom", {}, {"IPF.Contact"}),
      CommunigateFolder("Other", {"IPF.Note"}),
      CommunigateFolder("~shared/Contacts", {"IPF.Contact"}),
  };
  auto server = StartServer(Dialect::kCommunigate, set);
  ASSERT_TRUE(server);
  parsers::Communigate parser(kUser);
  auto folders = Discover(*server, parser, false);
  ASSERT_TRUE(folders.has_value()) << folders.error();
  // Paths are sorted within a table: Mixed was served after Tasks but comes before it.
  EXPECT_EQ(Names(*folders), (Tables{{"TASKS", {"Mixed", "Tasks"}},
                                     {"CONTACTS", {"Contacts", "Mixed"}},
                                     {"NOTES", {"Notes"}},
                                     {"EVENTS", {"Calendar"}}}));
  // One folder, held in both tables: a mark set through one is seen in the other.
  EXPECT_EQ(folders->tasks.at("Mixed"), folders->contacts.at("Mixed"));
  EXPECT_THAT(server->Transcript(), ::testing::HasSubstr("LIST (CLASS) \"\" \"*\""));
}

// OTHERS takes Mail, Plain with its empty type, and Lower, since events is not EVENTS. A path
// starting with ~ is left out even there. INBOX is not in the set below; the server lists it by
// itself.
TEST(ZykoraFolders, FtypeAtomDecidesEverythingElseIsOthers) {
  testserver::MailboxSet set;
  // The fixed 12 comes back as FUSERID.
  auto zyk = [](std::string name, std::string ftype, std::uint32_t fuid) {
    return ZykoraFolder(std::move(name), std::move(ftype), fuid, 12);
  };
  set.folders = {zyk("Calendar", "EVENTS", 5), zyk("Contacts", "CONTACTS", 6),
                 zyk("Tasks", "TASKS", 7),     zyk("Notes", "NOTES", 8),
                 zyk("Mail", "MAIL", 9),       zyk("Plain", "", 10),
                 zyk("Lower", "events", 11),   zyk("~bob/Calendar", "EVENTS", 12)};
  auto server = StartServer(Dialect::kZykora, set);
  ASSERT_TRUE(server);
  parsers::Zykora parser(kUser);
  auto folders = Discover(*server, parser, true);
  ASSERT_TRUE(folders.has_value()) << folders.error();
  EXPECT_EQ(Names(*folders), (Tables{{"TASKS", {"Tasks"}},
                                     {"CONTACTS", {"Contacts"}},
                                     {"NOTES", {"Notes"}},
                                     {"EVENTS", {"Calendar"}},
                                     {"OTHERS", {"INBOX", "Lower", "Mail", "Plain"}}}));
  const parsers::Folder& cal = *folders->events.at("Calendar");
  EXPECT_EQ(cal.zyk_attrs.at("FUID"), imap::Value::Number(5));
  EXPECT_EQ(cal.zyk_attrs.at("FUSERID"), imap::Value::Number(12));
  EXPECT_EQ(cal.zyk_attrs.at("FTYPE"), imap::Value::Atom("EVENTS"));
}

// Without ZYKSTART the login still succeeds and the listing alone fails; the server's text arrives
// behind a prefix that names the command.
TEST(ZykoraFolders, ListingBeforeExtendedModeReturnsTheServerError) {
  auto server = StartServer(Dialect::kZykora, {});
  ASSERT_TRUE(server);
  parsers::Zykora parser(kUser);
  auto folders = Discover(*server, parser, false);
  ASSERT_FALSE(folders.has_value());
  EXPECT_EQ(folders.error().message, "Error in IMAP command ZYKLIST: ZYKSTART first.");
}

// One raw attribute list with the attributes and the table name it must give.
struct VendorCase {
  imap::Value list;
  std::map<std::string, imap::Value> attrs;
  std::string type;
};

// The list alternates names and values: four elements give FUID and FTYPE, with the name fuid
// raised to upper case. One bad element empties the result, so the three-element list loses its
// sound FUID 1 as well, and without an FTYPE atom the folder counts as OTHERS.
TEST(ZykoraFolders, VendorAttributeTable) {
  using imap::Value;
  const std::vector<VendorCase> cases = {
      {Value::List({Value::Atom("fuid"), Value::Number(1), Value::Atom("FTYPE"), Value::Atom("NOTES")}),
       {{"FUID", Value::Number(1)}, {"FTYPE", Value::Atom("NOTES")}},
       "NOTES"},
      // A quoted type is no atom.
      {Value::List({Value::Atom("FTYPE"), Value::Quoted("EVENTS")}),
       {{"FTYPE", Value::Quoted("EVENTS")}},
       "OTHERS"},
      // Odd count, or a name that is not an atom: no attributes at all.
      {Value::List({Value::Atom("FUID"), Value::Number(1), Value::Atom("FTYPE")}), {}, "OTHERS"},
      {Value::List({Value::Quoted("FTYPE"), Value::Atom("TASKS")}), {}, "OTHERS"},
      {Value::Nil(), {}, "OTHERS"},
  };
  for (const auto& c : cases) {
    auto attrs = parsers::ZykAttrsFromList(c.list);
    EXPECT_EQ(attrs, c.attrs) << c.list;
    // Takes the parsed attributes, not the expected ones, so both steps are tested in a row.
    EXPECT_EQ(parsers::ZykFolderType(attrs), c.type) << c.list;
  }
}

}  // namespace
}  // namespace kvr::importer::testing
