// [Migrate] include and exclude through the kvr binary: a source with the
// user's own, shared and archived PIM folders migrates exactly the folders
// the filters let through; the others are named in the report and the
// summary and are not counted by --verify.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.h"

namespace kvr::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Migrates a source of four folders, one item each, under different filter lines, and compares the
// result in five places: the target's folders, its transcript, the log, the JSON report and a
// later --verify run. Each case builds its own servers and directories, because a target that kept
// folders from an earlier case would hide a wrong filter. The --verify run comes last, since it
// needs the migration's result and the same configuration.
TEST(FolderFilters, OnlyTheIncludedFoldersThatNoExcludeMatchesAreMigrated) {
  struct Case {
    const char* name;
    std::string filters;                // [Migrate] lines
    std::vector<std::string> migrated;  // target folders that must exist
    std::vector<std::string> left_out;  // in the report's excluded_folders
  };
  // In the second case "Contacts" is not anchored, so it also matches "Team/Shared Contacts";
  // "^Team" then takes that one out and only Contacts is left. Calendar and the archive match no
  // include. That case also gives exclude as a plain string, where the first gives a list.
  const Case cases[] = {
      {"exclude shared and archive",
       "exclude = [\"^Team/\", \"^Archive/\"]\n",
       {"Contacts", "Calendar"},
       {"Team/Shared Contacts", "Archive/Calendar 2019"}},
      {"include one, exclude within it",
       "include = [\"Contacts\"]\nexclude = \"^Team\"\n",
       {"Contacts"},
       {"Team/Shared Contacts", "Archive/Calendar 2019", "Calendar"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Mailboxes m("kerio");
    m.Folder("Contacts", "CONTACTS")
        .Fixture("Contacts", "contact-alice.eml")
        .Folder("Team/Shared Contacts", "CONTACTS")
        .Fixture("Team/Shared Contacts", "contact-bob.eml")
        .Folder("Calendar", "EVENTS")
        .Fixture("Calendar", "event-standup.eml")
        .Folder("Archive/Calendar 2019", "EVENTS")
        .Fixture("Archive/Calendar 2019", "event-standup.eml");
    ServerProcess src(tmp.path(), "src", "kerio", m.Write(tmp.path(), "src"));
    ServerProcess dst(tmp.path(), "dst", "zykora", Mailboxes("zykora").Write(tmp.path(), "dst"));
    ASSERT_TRUE(src.ok() && dst.ok());
    const fs::path work = tmp.path() / "work";
    fs::create_directories(work);
    // The filter lines come straight after "events = true" and so belong to the [Migrate] table.
    WriteFile(work / "config.toml", ServersConfig(src.port(), dst.port(),
                                                  "[Migrate]\ncontacts = true\nevents = true\n" + c.filters));
    KvrResult r = RunKvr(work, {"-o", "-c", "config.toml", "-u", kUser, "-p", kPass});
    EXPECT_EQ(r.status, 0) << r.err << r.error;

    for (const std::string& folder : c.migrated)
      EXPECT_EQ(TargetItems(dst.port(), folder).size(), 1u) << folder;
    const std::string created = dst.TranscriptWith("LOGOUT");
    for (const std::string& folder : c.left_out) {
      // A folder left out must not even be created empty on the target.
      EXPECT_THAT(created, Not(HasSubstr("CREATE \"" + folder + "\""))) << folder;
      EXPECT_THAT(r.info, HasSubstr("Folder " + folder)) << folder;
    }
    // The count follows the case: 2 for the first, 3 for the second.
    EXPECT_THAT(r.out + r.info,
                HasSubstr(std::to_string(c.left_out.size()) + " folders left out by include/exclude"));

    const auto report = nlohmann::json::parse(ReadFile(work / "reports" / (std::string(kUser) + ".json")));
    std::vector<std::string> excluded;
    for (const auto& e : report.at("excluded_folders")) excluded.push_back(e.at("path").get<std::string>());
    // The order is free, but the set must be exact: a missing or an additional folder fails.
    EXPECT_THAT(excluded, ::testing::UnorderedElementsAreArray(c.left_out));

    // --verify compares the migrated folders only: every item is current.
    KvrResult v = RunKvr(work, {"--verify", "-c", "config.toml", "-u", kUser, "-p", kPass});
    // Status 0 here means that the folders left out are not taken for missing ones.
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_THAT(v.out, HasSubstr("left out by [Migrate] include/exclude"));
  }
}

TEST(FolderFilters, APatternThatIsNoRegularExpressionIsAnErrorAtStart) {
  TempDir tmp;
  const fs::path work = tmp.path() / "work";
  fs::create_directories(work);
  // No server is started; ports 1 and 2 merely fill the configuration, because the pattern has to
  // be rejected before any connection matters. "Archive(" opens a group that it never closes.
  WriteFile(work / "config.toml",
            ServersConfig(1, 2, "[Migrate]\ncontacts = true\nexclude = [\"Archive(\"]\n"));
  KvrResult r = RunKvr(work, {"-o", "-c", "config.toml", "-u", kUser, "-p", kPass});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("[Migrate] exclude"));
  EXPECT_THAT(r.err, HasSubstr("\"Archive(\" is not one"));
}

}  // namespace
}  // namespace kvr::e2e
