// The queue file as kvr finds it damaged: through the kvr binary, starting
// from a queue file written by Go's bbolt, every command that needs the
// file ends with status 1 and names the damage, and leaves the file as it
// was.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bolt/db.h"
#include "bolt/format.h"
#include "e2e_support.h"
#include "support/run_program.h"

namespace kvr::e2e {
namespace {

// What follows the "YYYY/MM/DD HH:MM:SS " stamp of a line on standard
// error; the whole text when it has no stamp.
std::string DatedText(const std::string& line) {
  if (!std::regex_search(line, std::regex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ")))
    return line;
  return line.substr(20);
}

// The queue file cannot be trusted: every command that needs it ends with
// status 1 and says so, and leaves the file exactly as it was.
TEST(QueueFile, DamagedFileEndsQueueingAndTheDaemonAndStaysAsItIs) {
  TempDir tmp;
  const fs::path good = tmp.path() / "good.db";
  // A queue of three users written by Go's bbolt.
  const std::string peer = std::string(KVR_BBOLT_PEER) + " bench-queue '" + good.string() + "' 3 > /dev/null";
  ASSERT_EQ(std::system(peer.c_str()), 0) << peer;
  const std::string file = ReadFile(good);
  constexpr std::size_t P = 4096;
  ASSERT_GE(file.size(), 4 * P);
  const auto meta0 = bolt::format::Load<bolt::format::Meta>(file.data() + 16);
  const auto meta1 = bolt::format::Load<bolt::format::Meta>(file.data() + P + 16);
  const bolt::format::Meta& meta = meta1.txid > meta0.txid ? meta1 : meta0;
  const std::size_t root = meta.root.root * P;
  const std::string root_page = "page " + std::to_string(meta.root.root);

  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    std::string what;
  };
  const std::vector<Case> cases = {
      {"leaf element outside its page",
       [&](std::string& f) { bolt::format::Store<std::uint32_t>(f.data() + root + 16 + 4, 0x00FFFFFF); },
       root_page + ": leaf element 0 outside its page"},
      {"root page of another type",
       [&](std::string& f) {
         bolt::format::Store<std::uint16_t>(f.data() + root + 8, bolt::format::kFreelistPage);
       },
       root_page + ": not a leaf or branch page (flags 0x10)"},
      {"inline bucket with too many elements",
       [&](std::string& f) {
         const auto e = bolt::format::Load<bolt::format::LeafElement>(f.data() + root + 16);
         bolt::format::Store<std::uint16_t>(f.data() + root + 16 + e.pos + e.ksize + 16 + 10, 0x0FFF);
       },
       root_page + ", bucket of element 0 (inline): 4095 elements do not fit in the page"},
      {"both meta checksums broken",
       [&](std::string& f) {
         f[16 + 56] ^= 0x40;
         f[P + 16 + 56] ^= 0x40;
       },
       "checksum error"},
      {"cut to less than two pages", [&](std::string& f) { f.resize(P + 100); }, "file size too small"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"-q", "-u", kUser, "-p", kPass, "-s", "imap://127.0.0.1:1", "-d", "imap://127.0.0.1:1", "-l", "INFO"},
      {"-b", "-s", "imap://127.0.0.1:1", "-d", "imap://127.0.0.1:1", "-l", "INFO"},
  };
  for (const Case& c : cases) {
    for (const auto& command : commands) {
      SCOPED_TRACE(std::string(c.name) + " with " + command.front());
      const fs::path work = tmp.path() / "work";
      fs::remove_all(work);
      fs::create_directories(work);
      std::string damaged = file;
      c.damage(damaged);
      WriteFile(work / "kvr.db", damaged);

      KvrResult run = RunKvr(work, command);
      const std::string message = "The queue file " + work.string() + "/kvr.db is damaged: " + c.what;
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(DatedText(run.err), message + "\n");
      EXPECT_EQ(Lines(run.error, "] " + message).size(), 1u) << run.error;
      EXPECT_EQ(ReadFile(work / "kvr.db"), damaged) << "the damaged file was changed";
    }
  }
}

// The hex dump of `text`, as the peer's check prints keys and values.
std::string Hex(std::string_view text) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A working directory `tmp`/work whose queue file Go's bbolt wrote with
// `users` users (user000000@example.com ..., passwords secret-0 ...); empty
// when the peer failed.
fs::path PeerWork(const TempDir& tmp, int users) {
  const fs::path work = tmp.path() / "work";
  fs::create_directories(work);
  const std::string peer = std::string(KVR_BBOLT_PEER) + " bench-queue '" + (work / "kvr.db").string() +
                           "' " + std::to_string(users) + " > /dev/null";
  if (std::system(peer.c_str()) != 0) return {};
  return work;
}

// --requeue, --remove and --forget-passwords on a queue file that Go's
// bbolt wrote; the file stays one that bbolt reads and checks clean.
TEST(QueueControl, RequeueRemoveAndForgetPasswordsKeepAFileBboltReads) {
  TempDir tmp;
  const fs::path work = PeerWork(tmp, 3);
  ASSERT_FALSE(work.empty());
  const fs::path file = work / "kvr.db";
  const std::string u0 = "user000000@example.com", u1 = "user000001@example.com",
                    u2 = "user000002@example.com";
  {
    // The first user migrated (after a retry), the second being migrated.
    auto db = bolt::DB::Open(file.string());
    ASSERT_TRUE(db.has_value());
    auto put = (*db)->Update([&](bolt::Tx& tx) -> Result<void> {
      if (auto r = tx.GetBucket("kvr_queue")->Put(u0, "migrated"); !r) return r;
      if (auto r = tx.GetBucket("kvr_retry")->Put(u0, std::string("\0\1", 2)); !r) return r;
      return tx.GetBucket("kvr_queue")->Put(u1, "inprogress");
    });
    ASSERT_TRUE(put.has_value());
  }
  WriteFile(work / "config.toml", ServersConfig(1, 2, "[Migrate]\ncontacts = true\n"));

  KvrResult forget = RunKvr(work, {"--forget-passwords"});
  EXPECT_EQ(forget.status, 0) << forget.err;
  EXPECT_THAT(forget.out, ::testing::HasSubstr("[" + u0 + "] stored password deleted"));
  EXPECT_THAT(forget.out, ::testing::HasSubstr("1 stored password of migrated users deleted"));

  KvrResult requeue = RunKvr(work, {"--requeue", "-u", u0});
  EXPECT_EQ(requeue.status, 0) << requeue.err;
  EXPECT_THAT(requeue.out, ::testing::HasSubstr("[" + u0 + "] set back to new with its retries at 0"));
  KvrResult remove = RunKvr(work, {"--remove", "-u", u2});
  EXPECT_EQ(remove.status, 0) << remove.err;
  // Users not in the queue, or being migrated, are named and left alone.
  KvrResult unknown = RunKvr(work, {"--requeue", "-u", "nobody@example.com"});
  EXPECT_EQ(unknown.status, 3);
  EXPECT_THAT(unknown.out, ::testing::HasSubstr("[nobody@example.com] is not in the queue of"));
  KvrResult running = RunKvr(work, {"--remove", "-u", u1});
  EXPECT_EQ(running.status, 3);
  EXPECT_THAT(running.out, ::testing::HasSubstr("[" + u1 + "] is being migrated and was left as it is"));
  KvrResult none = RunKvr(work, {"--requeue"});
  EXPECT_NE(none.status, 0);
  EXPECT_THAT(none.out + none.err, ::testing::HasSubstr("act on the users of -u USER or of -f CSV"));

  const std::string check = std::string(KVR_BBOLT_PEER) + " check '" + file.string() + "'";
  auto checked = testserver::RunProgram({"/bin/sh", "-c", check}, work, work, {});
  ASSERT_EQ(checked.status, 0) << checked.err;
  const std::string queue = Hex("kvr_queue"), pass = Hex("kvr_pass"), retry = Hex("kvr_retry");
  using ::testing::HasSubstr;
  using ::testing::Not;
  EXPECT_THAT(checked.out, HasSubstr("k " + queue + " " + Hex(u0) + " " + Hex("new") + "\n"));
  EXPECT_THAT(checked.out, HasSubstr("k " + retry + " " + Hex(u0) + " 0000\n"));
  EXPECT_THAT(checked.out, HasSubstr("k " + pass + " " + Hex(u0) + " \n"));
  EXPECT_THAT(checked.out, HasSubstr("k " + queue + " " + Hex(u1) + " " + Hex("inprogress") + "\n"));
  EXPECT_THAT(checked.out, HasSubstr("k " + pass + " " + Hex(u1) + " " + Hex("secret-1") + "\n"));
  EXPECT_THAT(checked.out, Not(HasSubstr(Hex(u2))));
}

// --status only reads: it shares the file with another reader and leaves
// it as it was.
TEST(QueueControl, StatusReadsBesideAnotherReaderAndWritesNothing) {
  TempDir tmp;
  const fs::path work = PeerWork(tmp, 3);
  ASSERT_FALSE(work.empty());
  const fs::path file = work / "kvr.db";
  const std::string before = ReadFile(file);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_SH | LOCK_NB), 0);  // another reader
  KvrResult r = RunKvr(work, {"--status"});
  ::close(fd);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::HasSubstr("(3 users)"));
  EXPECT_EQ(ReadFile(file), before);
}

// --status for an operator who may only read the queue: the file 0644
// and its directory 0755, owned by root, read by "nobody".
TEST(QueueControl, StatusWorksForAUserWhoMayOnlyReadTheFile) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "running kvr as another user needs root and setpriv";
  }
  TempDir tmp;
  const fs::path work = PeerWork(tmp, 3);
  ASSERT_FALSE(work.empty());
  const fs::path file = work / "kvr.db";
  using fs::perms;
  const perms readable_dir =
      perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec;
  fs::permissions(tmp.path(), readable_dir);
  fs::permissions(work, readable_dir);
  fs::permissions(file, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
  const std::string before = ReadFile(file);
  auto run = testserver::RunProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     KVR_BINARY, "--status", "-w", work.string()},
                                    tmp.path(), tmp.path(), {});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, ::testing::HasSubstr("(3 users)"));
  EXPECT_EQ(ReadFile(file), before);
  EXPECT_FALSE(fs::exists(work / "log"));
}

}  // namespace
}  // namespace kvr::e2e
