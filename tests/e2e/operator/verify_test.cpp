// kvr --verify through the binary: a fully migrated user, then a changed
// source item (stale), a deleted target copy (missing), an extra copy
// (duplicates) and an item the converters refuse; and proof from both test
// servers' transcripts that a verification writes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "e2e_support.h"
#include "imap/client.h"

namespace kvr::e2e {
namespace {

using ::testing::HasSubstr;

Mailboxes Source(bool bob_changed) {
  Mailboxes m("kerio");
  m.Folder("Contacts", "CONTACTS").Folder("Calendar", "EVENTS").Folder("Notes", "NOTES");
  m.Fixture("Contacts", "contact-alice.eml")
      .Fixture("Contacts", bob_changed ? "contact-bob-changed.eml" : "contact-bob.eml")
      .Fixture("Contacts", "broken-no-content-type.eml");
  m.Fixture("Calendar", "event-standup.eml").Fixture("Notes", "note-kerio.eml");
  return m;
}

// A logged-in connection to the target for changing it behind kvr's back.
std::unique_ptr<imap::Client> Target(int port) {
  imap::ConnectOptions o;
  o.host = "127.0.0.1";
  o.port = std::to_string(port);
  auto c = imap::Client::Connect(o);
  if (!c || !(*c)->Login(kUser, kPass)) return nullptr;
  return std::move(*c);
}

// The commands of `transcript` after its first `from` bytes.
std::vector<std::string> CommandsAfter(const std::string& transcript, std::size_t from) {
  std::vector<std::string> out;
  static const std::regex kCommand("^C[0-9]+ \\S+ (.*)$");
  std::smatch m;
  for (const std::string& line : Lines(transcript.substr(from), "")) {
    if (std::regex_match(line, m, kCommand)) out.push_back(m[1]);
  }
  return out;
}

// Nothing that changes a mailbox, folders only opened read-only, bodies
// only peeked at.
void ExpectReadOnly(const std::vector<std::string>& commands, const std::string& server, bool fetches) {
  ASSERT_FALSE(commands.empty()) << server;
  bool fetched = false;
  for (const std::string& c : commands) {
    for (const char* word : {"STORE", "APPEND", "EXPUNGE", "CREATE", "SELECT", "DELETE", "RENAME", "COPY",
                             "MOVE", "ZYKSETTYPE"}) {
      EXPECT_EQ(c.find(word), std::string::npos) << server << ": " << c;
    }
    if (c.find("FETCH") != std::string::npos) {
      fetched = true;
      EXPECT_THAT(c, HasSubstr("BODY.PEEK[")) << server;
      EXPECT_EQ(c.find("BODY["), std::string::npos) << server << ": " << c;
      EXPECT_EQ(c.find("RFC822"), std::string::npos) << server << ": " << c;
    }
  }
  EXPECT_EQ(fetched, fetches) << server;
}

class Verify : public ::testing::Test {
 protected:
  void StartSource(bool bob_changed) {
    src_.reset();
    src_ =
        std::make_unique<ServerProcess>(tmp_.path(), bob_changed ? "src2" : "src", "kerio",
                                        Source(bob_changed).Write(tmp_.path(), bob_changed ? "src2" : "src"));
    ASSERT_TRUE(src_->ok());
  }
  // `target_fetch`: the target has folders to read.
  KvrResult RunVerify(bool target_fetch = true) {
    const std::size_t src_from = src_->Transcript().size(), dst_from = dst_->Transcript().size();
    KvrResult r = RunKvr(
        work(), {"--verify", "-s", src_->Uri(), "-d", dst_->Uri(), "-l", "INFO", "-u", kUser, "-p", kPass});
    ExpectReadOnly(CommandsAfter(src_->Transcript(), src_from), "source", true);
    ExpectReadOnly(CommandsAfter(dst_->Transcript(), dst_from), "target", target_fetch);
    return r;
  }
  nlohmann::json Contacts() const {
    nlohmann::json j = nlohmann::json::parse(ReadFile(work() / "reports" / "u1@example.com.verify.json"));
    for (const auto& f : j["folders"]) {
      if (f["path"] == "Contacts") return f;
    }
    return nullptr;
  }
  fs::path work() const { return tmp_.path() / "work"; }

  TempDir tmp_;
  std::unique_ptr<ServerProcess> src_, dst_;
};

TEST_F(Verify, CurrentStaleMissingAndDuplicates) {
  StartSource(false);
  dst_ = std::make_unique<ServerProcess>(tmp_.path(), "dst", "zykora",
                                         Mailboxes("zykora").Write(tmp_.path(), "dst"));
  ASSERT_TRUE(dst_->ok());

  // Before any migration: nothing on the target, every item missing.
  KvrResult before = RunVerify(false);
  EXPECT_EQ(before.status, 3) << before.out << before.err;
  EXPECT_THAT(before.out, HasSubstr("4 of 4 migratable items are not current."));
  EXPECT_EQ(Contacts()["missing"], nlohmann::json::parse("[1,2]"));
  EXPECT_FALSE(Contacts()["target_folder"].get<bool>());

  // The item that does not convert makes the migration's status 3; the
  // verification leaves it out of "current".
  ASSERT_EQ(MigrateOnce(work(), *src_, *dst_).status, 3);
  KvrResult clean = RunVerify();
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_THAT(clean.out, HasSubstr("All 4 migratable items are current."));
  EXPECT_THAT(clean.out, HasSubstr("Contacts: source UID 3 is not migratable: "));
  EXPECT_THAT(clean.out, HasSubstr("Report: reports/u1@example.com.verify.json"));
  nlohmann::json c = Contacts();
  EXPECT_EQ(c["items"], 3);
  EXPECT_EQ(c["current"], 2);
  EXPECT_EQ(c["not_migratable"].size(), 1u);
  EXPECT_EQ(c["not_migratable"][0]["uid"], 3);
  EXPECT_EQ(fs::status(work() / "reports" / "u1@example.com.verify.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Bob changed on the source: his copy is stale.
  StartSource(true);
  KvrResult stale = RunVerify();
  EXPECT_EQ(stale.status, 3);
  EXPECT_EQ(Contacts()["stale"], nlohmann::json::parse("[2]"));
  EXPECT_EQ(Contacts()["current"], 1);
  EXPECT_THAT(stale.out, HasSubstr("1 of 4 migratable items are not current."));

  // Alice's copy deleted on the target: missing. Another copy of Bob's:
  // duplicates.
  auto target = Target(dst_->port());
  ASSERT_NE(target, nullptr);
  ASSERT_TRUE(target->Select("Contacts"));
  auto items = TargetItems(dst_->port(), "Contacts");
  ASSERT_EQ(items.size(), 2u);
  ASSERT_TRUE(target->UidStore(std::to_string(items[0].uid), "+FLAGS.SILENT", {"\\Deleted"}));
  ASSERT_TRUE(target->Expunge());
  ASSERT_TRUE(target->Append("Contacts", {}, std::nullopt, items[1].data));
  (void)target->Logout();
  KvrResult changed = RunVerify();
  EXPECT_EQ(changed.status, 3);
  c = Contacts();
  EXPECT_EQ(c["missing"], nlohmann::json::parse("[1]"));
  EXPECT_EQ(c["duplicates"], nlohmann::json::parse("[2]"));
  EXPECT_TRUE(c["stale"].empty());
  EXPECT_EQ(c["current"], 0);
  EXPECT_FALSE(c["all_current"].get<bool>());
}

}  // namespace
}  // namespace kvr::e2e
