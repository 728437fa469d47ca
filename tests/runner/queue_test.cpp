// EnqueueUser: every status transition and password rule, the daemon check,
// the internal errors (rolled back) and the fatal exits, and processes
// queueing at the same time.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bolt/db.h"
#include "logger/logger.h"
#include "runner/pid_record.h"
#include "runner/queue.h"
#include "runner/queue_status.h"
#include "stand_in_daemon.h"
#include "support/files.h"
#include "support/wait.h"

namespace kvr::runner {
namespace {

using test::ReadFile;

struct Record {
  std::optional<std::string> status, pass, retry;
  friend bool operator==(const Record&, const Record&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Record& r) {
    auto show = [](const std::optional<std::string>& v) {
      return v ? "\"" + *v + "\"" : std::string("none");
    };
    return os << "{status " << show(r.status) << ", pass " << show(r.pass) << ", retry "
              << (r.retry ? std::to_string(DecodeRetry(*r.retry)) + " (" + std::to_string(r.retry->size()) +
                                " bytes)"
                          : std::string("none"))
              << "}";
  }
};

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::MakeTempDir("kvr-queue").string();
    logger::Initialize(dir_ + "/log", false);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes raw values; a null field is left out.
  void Seed(const std::string& user, const char* status, const char* pass,
            std::optional<std::uint16_t> retry) {
    auto db = bolt::DB::Open(QueuePath(dir_));
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Update([&](bolt::Tx& tx) -> Result<void> {
      auto put = [&](std::string_view bucket, std::string_view v) -> Result<void> {
        auto b = tx.CreateBucketIfNotExists(bucket);
        if (!b) return std::unexpected(b.error());
        return (*b)->Put(user, v);
      };
      if (status != nullptr) put(kQueueBucket, status);
      if (pass != nullptr) put(kPassBucket, pass);
      if (retry) put(kRetryBucket, EncodeRetry(*retry));
      return {};
    }));
  }

  // Stores a "pid" record naming `pid`, or removes the record when
  // `present` is false.
  void SetPid(bool present, pid_t pid = 0) {
    auto db = bolt::DB::Open(QueuePath(dir_));
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Update([&](bolt::Tx& tx) -> Result<void> {
      auto b = tx.CreateBucketIfNotExists(kProcBucket);
      if (!b) return std::unexpected(b.error());
      return present ? (*b)->Put("pid", EncodePid(static_cast<std::uint64_t>(pid))) : (*b)->Delete("pid");
    }));
  }

  // Stores the "pid" record as the raw bytes `record`.
  void SetRecord(const std::string& record) {
    auto db = bolt::DB::Open(QueuePath(dir_));
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Update([&](bolt::Tx& tx) -> Result<void> {
      auto b = tx.CreateBucketIfNotExists(kProcBucket);
      if (!b) return std::unexpected(b.error());
      return (*b)->Put("pid", record);
    }));
  }

  Record Read(const std::string& user) {
    Record r;
    auto db = bolt::DB::Open(QueuePath(dir_));
    EXPECT_TRUE(db);
    auto tx = (*db)->Begin();
    auto get = [&](std::string_view bucket) -> std::optional<std::string> {
      bolt::Bucket* b = (*tx)->GetBucket(bucket);
      return b != nullptr ? b->Get(user) : std::nullopt;
    };
    r.status = get(kQueueBucket);
    r.pass = get(kPassBucket);
    r.retry = get(kRetryBucket);
    return r;
  }

  // The info log series so far.
  std::string InfoLog() const {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/log")) {
      const std::string name = e.path().filename().string();
      if (!e.is_symlink() && name.find(".INFO.") != std::string::npos) all += ReadFile(e.path().string());
    }
    return all;
  }

  std::string dir_;
};

TEST_F(QueueTest, StatusTransitionsAndPasswordUpdates) {
  struct Case {
    const char* status;  // null: not queued yet
    std::uint16_t count;
    bool continuous;
    const char* given;
    Record want;
  } cases[] = {
      {nullptr, 0, false, "pw", {"new", "pw", EncodeRetry(0)}},
      {nullptr, 0, true, "pw", {"new", "pw", EncodeRetry(0)}},
      {"new", 3, false, "old", {"new", "old", EncodeRetry(3)}},
      {"new", 3, false, "other", {"new", "other", EncodeRetry(3)}},
      {"new", 3, true, "other", {"new", "other", EncodeRetry(0)}},
      {"failed", 3, false, "other", {"failed", "other", EncodeRetry(3)}},
      {"failed", 3, true, "other", {"new", "other", EncodeRetry(0)}},
      // Retries spent (or a refused login): queued again, it starts anew.
      {"failed", 5, false, "other", {"new", "other", EncodeRetry(0)}},
      {"failed", 5, false, "old", {"new", "old", EncodeRetry(0)}},
      {"failed", 5, true, "old", {"new", "old", EncodeRetry(0)}},
      {"migrated", 3, false, "other", {"migrated", "old", EncodeRetry(3)}},
      {"migrated", 3, true, "other", {"new", "other", EncodeRetry(0)}},
      {"inprogress", 3, false, "other", {"inprogress", "old", EncodeRetry(3)}},
      {"inprogress", 3, true, "other", {"inprogress", "old", EncodeRetry(3)}},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string user = "user" + std::to_string(n++) + "@example.com";
    SCOPED_TRACE(::testing::Message() << (c.status ? c.status : "not queued") << " count " << c.count
                                      << (c.continuous ? " continuous" : "") << " given " << c.given);
    if (c.status != nullptr) Seed(user, c.status, "old", c.count);
    EXPECT_TRUE(EnqueueUser(dir_, user, c.given, c.continuous));
    EXPECT_EQ(Read(user), c.want);
  }
}

TEST_F(QueueTest, FirstUserCreatesAnOwnerOnlyFileWithFourBuckets) {
  EXPECT_TRUE(EnqueueUser(dir_, "alice@example.com", std::string("p\0w", 3), false));
  struct stat st {};
  ASSERT_EQ(::stat(QueuePath(dir_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto db = bolt::DB::Open(QueuePath(dir_));
  ASSERT_TRUE(db);
  auto tx = (*db)->Begin();
  for (auto name : {kQueueBucket, kPassBucket, kRetryBucket, kProcBucket}) {
    EXPECT_NE((*tx)->GetBucket(name), nullptr) << name;
  }
  EXPECT_EQ((*tx)->GetBucket(kQueueBucket)->Get("alice@example.com"), "new");
  EXPECT_EQ((*tx)->GetBucket(kPassBucket)->Get("alice@example.com"), std::string("p\0w", 3));
  EXPECT_EQ((*tx)->GetBucket(kRetryBucket)->Get("alice@example.com"), std::string(2, '\0'));
  EXPECT_EQ((*tx)->GetBucket(kProcBucket)->Get("pid"), std::nullopt);
}

TEST_F(QueueTest, NeedToStartFollowsThePidRecord) {
  StandInDaemon daemon({"-b", "-w", dir_});
  ASSERT_TRUE(daemon.ready());
  EXPECT_TRUE(EnqueueUser(dir_, "a@example.com", "x", false));
  SetPid(true, daemon.pid());
  EXPECT_FALSE(EnqueueUser(dir_, "a@example.com", "x", false));
  EXPECT_FALSE(EnqueueUser(dir_, "b@example.com", "y", false));
  SetPid(false);
  EXPECT_TRUE(EnqueueUser(dir_, "c@example.com", "z", false));
}

// A record that names no running kvr daemon of this working directory asks
// for a new daemon, and the decision is logged.
TEST_F(QueueTest, RecordOfADeadDaemonAsksForANewOne) {
  // A child that has exited and been reaped: its process id names no process.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Its id given to this program running in another mode, or to a daemon
  // of another queue.
  StandInDaemon queueing({"-q", "-w", dir_});
  StandInDaemon elsewhere({"-b", "-w", dir_ + "/other"});
  StandInDaemon daemon({"-b", "-w", dir_});
  ASSERT_TRUE(queueing.ready() && elsewhere.ready() && daemon.ready());
  struct Case {
    pid_t pid;
    bool need_to_start;
    std::string logged;
  } cases[] = {
      {child, true, "but no such process exists - a new daemon will be started"},
      {queueing.pid(), true, "without the batch option) - a new daemon will be started"},
      {elsewhere.pid(), true, "(it works in " + dir_ + "/other) - a new daemon will be started"},
      {::getpid(), true,
       "but it is this process, which does not run the daemon - a new daemon will be started"},
      {daemon.pid(), false, ""},
  };
  EXPECT_TRUE(EnqueueUser(dir_, "a@example.com", "x", false));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    SetPid(true, c.pid);
    const std::size_t before = InfoLog().size();
    EXPECT_EQ(EnqueueUser(dir_, "b@example.com", "y", false), c.need_to_start);
    const std::string logged = InfoLog().substr(before);
    if (c.logged.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_THAT(logged, ::testing::HasSubstr("] PID " + std::to_string(c.pid) + " found in DB "));
      EXPECT_THAT(logged, ::testing::HasSubstr(c.logged + "\n"));
    }
  }
}

// The value at which the system's process ids wrap around, read here on
// its own; 2^22, the kernel's ceiling, when it cannot be read.
std::uint64_t SystemPidMax() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  std::uint64_t v = 0;
  return (in >> v) && v > 1 ? v : std::uint64_t{1} << 22;
}

// A record that can name no process at all (a value outside the system's
// process ids, or not 8 bytes long) is stale, however the bytes would read:
// queueing asks for a new daemon and logs why, and the status shows none
// running. A daemon's own record keeps it running.
TEST_F(QueueTest, RecordNamingNoProcessIsStale) {
  StandInDaemon daemon({"-b", "-w", dir_});
  ASSERT_TRUE(daemon.ready());
  const std::uint64_t pid_max = SystemPidMax();
  EXPECT_EQ(MaxProcessId(), pid_max - 1);
  const std::string live = EncodePid(static_cast<std::uint64_t>(daemon.pid()));
  const std::string no_id =
      "that is no process id of this system (they run from 1 to " + std::to_string(pid_max - 1) + ")";
  const auto length = [](int n) {
    return "a process id takes 8 bytes and the record has " + std::to_string(n) + ", so it names no process";
  };
  struct Case {
    const char* name;
    std::string record;
    std::string why;
  } cases[] = {
      {"pid 0", EncodePid(0), no_id},
      {"pid_max itself", EncodePid(pid_max), no_id},
      {"pid_max + 1", EncodePid(pid_max + 1), no_id},
      {"above INT_MAX", EncodePid(std::uint64_t{1} << 31), no_id},
      {"all ones (-1 when signed)", EncodePid(~std::uint64_t{0}), no_id},
      {"sign bit only", EncodePid(std::uint64_t{1} << 63), no_id},
      // The running daemon's id, but in a record of the wrong length.
      {"4 bytes", live.substr(4), length(4)},
      {"empty", "", length(0)},
      {"9 bytes", live + '\0', length(9)},
      {"9 bytes, leading zero", '\0' + live, length(9)},
  };
  ASSERT_TRUE(EnqueueUser(dir_, "a@example.com", "x", false));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetRecord(c.record);
    const DaemonCheck check = CheckPidRecord(c.record, dir_);
    EXPECT_EQ(check.verdict, DaemonCheck::kStale) << check.why;
    EXPECT_EQ(check.why, c.why);
    const std::size_t before = InfoLog().size();
    EXPECT_TRUE(EnqueueUser(dir_, "b@example.com", "y", false));
    EXPECT_THAT(InfoLog().substr(before),
                ::testing::HasSubstr(" found in DB but " + c.why + " - a new daemon will be started\n"));
    auto snapshot = ReadQueueSnapshot(dir_);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    EXPECT_FALSE(snapshot->daemon_running);
  }

  // Ids inside the range are looked at: whatever runs there, it is judged
  // as a process, not refused as a number.
  for (std::uint64_t pid : {std::uint64_t{1}, pid_max - 1}) {
    SCOPED_TRACE(pid);
    EXPECT_THAT(CheckPidRecord(EncodePid(pid), dir_).why,
                ::testing::Not(::testing::HasSubstr("no process id")));
  }

  SetRecord(live);
  EXPECT_EQ(CheckPidRecord(live, dir_).verdict, DaemonCheck::kDaemon);
  EXPECT_FALSE(EnqueueUser(dir_, "b@example.com", "y", false));
  auto snapshot = ReadQueueSnapshot(dir_);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  EXPECT_TRUE(snapshot->daemon_running);
  EXPECT_EQ(snapshot->pid, static_cast<std::uint64_t>(daemon.pid()));
}

// Another process holds the lock of the queue file: queueing waits for it,
// and says so once in the info log however long it waits.
TEST_F(QueueTest, WaitForTheLockIsLoggedOnce) {
  EnqueueUser(dir_, "a@example.com", "x", false);
  const int fd = ::open(QueuePath(dir_).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A lock of another open file description counts as another process's.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::atomic<bool> done{false};
  std::thread queueing([this, &done] {
    EnqueueUser(dir_, "b@example.com", "y", false);
    done = true;
  });
  const std::string line =
      "] Waiting for the lock on the queue file " + QueuePath(dir_) + ", which another process holds\n";
  EXPECT_TRUE(test::WaitUntil([&] { return InfoLog().find(line) != std::string::npos; }, test::Deadline(),
                              std::chrono::milliseconds(5)))
      << "queueing logged no wait for the lock within " << test::kWaitBound.count() << " s";
  // Several retries pass while the lock is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  ::flock(fd, LOCK_UN);
  ::close(fd);
  queueing.join();
  EXPECT_TRUE(done.load());
  const std::string info = InfoLog();
  EXPECT_NE(info.find(line), std::string::npos) << info;
  EXPECT_EQ(info.find(line), info.rfind(line)) << "logged more than once:\n" << info;
  EXPECT_EQ(Read("b@example.com"), (Record{"new", "y", EncodeRetry(0)}));
}

TEST_F(QueueTest, InternalErrorsRollBackAndStoreNothing) {
  struct Case {
    const char* status;
    const char* pass;
    const char* message;
  } cases[] = {
      {"done", "old", "User: u@example.com has an invalid status in the DB: done"},
      {"New", "old", "User: u@example.com has an invalid status in the DB: New"},
      {"new", nullptr, "User: u@example.com exists in the queue but it does not have a password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::filesystem::remove(QueuePath(dir_));
    Seed("u@example.com", c.status, c.pass, 1);
    const std::string before = ReadFile(QueuePath(dir_));
    try {
      // Queued continuously: would change status, count and password.
      EnqueueUser(dir_, "u@example.com", "changed", true);
      ADD_FAILURE() << "no internal error";
    } catch (const logger::Failure& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(ReadFile(QueuePath(dir_)), before) << "the transaction was not rolled back";
  }
}

using QueueDeathTest = QueueTest;

TEST_F(QueueDeathTest, FailuresToOpenOrWriteEndTheProcessWithStatus1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string stamp = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  Seed("u@example.com", "new", "old", 0);
  const std::string before = ReadFile(QueuePath(dir_));
  // An empty user name cannot be stored.
  EXPECT_EXIT(EnqueueUser(dir_, "", "pw", false), ::testing::ExitedWithCode(1), stamp + "key required\n$");
  EXPECT_EQ(ReadFile(QueuePath(dir_)), before);

  EXPECT_EXIT(EnqueueUser(dir_ + "/missing", "u@example.com", "pw", false), ::testing::ExitedWithCode(1),
              stamp + "open .*/missing/kvr.db: No such file or directory\n$");
}

// Two processes queue users while a third process keeps claiming and
// releasing the daemon record and rewriting statuses, all on the same file:
// every update of every process is there at the end.
TEST_F(QueueTest, ProcessesQueueingAtTheSameTimeLoseNoUpdate) {
  constexpr int kPerProcess = 25;
  EnqueueUser(dir_, "seed@example.com", "s", false);
  StandInDaemon daemon({"-b", "-w", dir_});
  ASSERT_TRUE(daemon.ready());
  const pid_t daemon_pid = daemon.pid();
  auto spawn = [&](std::function<void()> work) {
    pid_t pid = ::fork();
    if (pid == 0) {
      work();
      ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    return pid;
  };
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    children.push_back(spawn([this, p] {
      for (int i = 0; i < kPerProcess; ++i) {
        EnqueueUser(dir_, "p" + std::to_string(p) + "-" + std::to_string(i) + "@example.com",
                    "pw" + std::to_string(i), false);
      }
    }));
  }
  children.push_back(spawn([this, daemon_pid] {
    for (int i = 0; i < kPerProcess; ++i) {
      auto db = bolt::DB::Open(QueuePath(dir_));
      if (!db) ::_exit(2);
      auto st = (*db)->Update([i, daemon_pid](bolt::Tx& tx) -> Result<void> {
        auto proc = tx.CreateBucketIfNotExists(kProcBucket);
        if (!proc) return std::unexpected(proc.error());
        if (auto r = i % 2 == 0 ? (*proc)->Put("pid", EncodePid(static_cast<std::uint64_t>(daemon_pid)))
                                : (*proc)->Delete("pid");
            !r)
          return r;
        return tx.GetBucket(kRetryBucket)
            ->Put("seed@example.com", EncodeRetry(static_cast<std::uint16_t>(i)));
      });
      if (!st) ::_exit(3);
    }
  }));
  // One deadline for all children; one still running then is killed, so
  // that none outlives the test.
  const auto deadline = test::Deadline();
  for (pid_t c : children) {
    std::optional<int> status = test::AwaitExit(c, deadline);
    if (!status) {
      ADD_FAILURE() << "child " << c << " still ran " << test::kWaitBound.count()
                    << " s after the children were started; killed";
      status = test::KillAndReap(c);
    }
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < kPerProcess; ++i) {
      std::string user = "p" + std::to_string(p) + "-" + std::to_string(i) + "@example.com";
      EXPECT_EQ(Read(user), (Record{"new", "pw" + std::to_string(i), EncodeRetry(0)})) << user;
    }
  }
  EXPECT_EQ(Read("seed@example.com").retry, EncodeRetry(kPerProcess - 1));
  const bool last_claimed = (kPerProcess - 1) % 2 == 0;
  EXPECT_EQ(EnqueueUser(dir_, "last@example.com", "x", false), !last_claimed);
}

}  // namespace
}  // namespace kvr::runner
