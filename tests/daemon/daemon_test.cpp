// The queue daemon against a real queue file, with the migration and the
// pause between passes replaced: claiming and releasing the "pid" record
// (stale records included), hung users, slots, retries and the internal
// errors.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../runner/stand_in_daemon.h"
#include "bolt/db.h"
#include "importer/importer.h"
#include "logger/logger.h"
#include "platform/process.h"
#include "runner/daemon.h"
#include "runner/pid_record.h"
#include "runner/queue.h"
#include "support/files.h"
#include "support/job_gate.h"
#include "support/wait.h"

namespace kvr::runner {

// The single steps of Daemon::Run, taken one at a time.
class DaemonTestPeer {
 public:
  // Takes the claim step of Run without its passes. It returns true when the record now names this
  // process, and false while a live daemon, this process included, already holds it.
  static bool ClaimPidRecord(Daemon& daemon) { return daemon.ClaimPidRecord(); }
  static void ReleasePidRecord(Daemon& daemon) { daemon.ReleasePidRecord(); }
  static void FailHungUsers(Daemon& daemon) { daemon.FailHungUsers(); }
};

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

using test::Deadline;
using test::JobGate;
using test::MakeTempDir;
using test::WaitUntil;

// Every trace line the process has logged so far (the trace series also
// carries the lines of the other levels).
const fs::path& LogDir() {
  // The static initializer runs once per process, so the logger is set up a single time and all
  // tests write into the same directory. That is why tests look at the log from a remembered
  // offset instead of from its beginning.
  static const fs::path dir = [] {
    fs::path d = MakeTempDir("kvr-daemon-log");
    logger::Initialize(d.string(), true);
    return d;
  }();
  return dir;
}

// Joins the trace files into one string. Callers take its size as a mark and later read from
// there, so the text must only grow at its end between two calls of one test.
std::string TraceLog() {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(LogDir())) {
    const std::string name = e.path().filename().string();
    // A symbolic link to a log file would add that file's lines a second time and shift the
    // offsets, so links are skipped.
    if (e.is_regular_file() && !e.is_symlink() && name.find(".TRACE.") != std::string::npos) {
      files.push_back(e.path());
    }
  }
  // A directory iterator gives no particular order. Sorting by path joins the files in the same
  // order on each call.
  std::sort(files.begin(), files.end());
  std::string out;
  for (const auto& f : files) out += test::ReadFile(f);
  return out;
}

// One user's decoded queue state. The comparison lets whole maps be checked at once, and the
// stream operator makes gtest print readable pairs such as {failed, 5} when a check fails.
struct Entry {
  std::string status;
  std::uint16_t retry = 0;
  friend bool operator==(const Entry&, const Entry&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << "{" << e.status << ", " << e.retry << "}";
  }
};

class DaemonTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Must come before the mark below is taken: the first call creates the log directory and
    // starts the logger.
    LogDir();
    dir_ = MakeTempDir("kvr-daemon");
    // Lines logged by earlier tests of the process end here; NewLog returns what follows.
    log_start_ = TraceLog().size();
    // By default every migration succeeds and a pause lasts until the
    // running jobs have written their outcome.
    hooks_ = {.migrate = [this](const config::Configuration&, const std::string& user,
                                const std::string& pass) { Record(user, pass); },
              .pause = [this] { Pause(); }};
  }
  void TearDown() override {
    // The daemon goes before its directory is deleted, and while the members that its hooks write
    // to still exist.
    daemon_.reset();
    fs::remove_all(dir_);
  }

  // A new daemon of the test's queue with config_ and hooks_ as they are
  // now; it stays until the next one is made.
  Daemon& NewDaemon() { return daemon_.emplace(dir_.string(), config_, hooks_); }
  // The daemon stays in daemon_ after Run returns or throws, so RunningJobs can still be asked
  // about it.
  void RunDaemon() { NewDaemon().Run(); }
  // The unfinished jobs of the latest daemon; -1 while none was made.
  std::int32_t RunningJobs() const { return daemon_ ? daemon_->RunningJobs() : -1; }
  std::string QueueFilePath() const { return QueuePath(dir_.string()); }

  // Called from the migrate hook, which several jobs may run at the same moment, hence the lock. A
  // retried user is listed once per start, while passwords_ keeps just the password of the latest
  // start.
  void Record(const std::string& user, const std::string& pass) {
    std::lock_guard lock(mu_);
    starts_.push_back(user);
    passwords_[user] = pass;
  }
  // Counts the pause first, then waits until no job runs. The condition also accepts -1, the value
  // for no daemon. A stuck job makes the wait end at the deadline with a failed expectation, not
  // hang the test here.
  void Pause() {
    ++pauses_;
    EXPECT_TRUE(WaitUntil([this] { return RunningJobs() <= 0; }, Deadline()))
        << "a pause waited " << test::kWaitBound.count() << " s for the running jobs, " << RunningJobs()
        << " of them still running";
  }
  // Every job records its start and is then held at `gate`. The first pause
  // calls `at_first_pause` while every job the first pass started is still
  // held, so that the queue file shows exactly what that pass did, then
  // opens the gate; every pause waits for the running jobs.
  void HoldJobsUntilFirstPause(JobGate& gate, std::function<void()> at_first_pause) {
    // Both hooks keep a reference to the gate, so the gate must live until Run has returned.
    // Anything the callback captures by reference must live as long.
    hooks_ = {
        .migrate =
            [this, &gate](const config::Configuration&, const std::string& user, const std::string& pass) {
              Record(user, pass);
              gate.Hold();
            },
        .pause =
            [this, &gate, at_first_pause = std::move(at_first_pause)] {
              // pauses_ is raised inside Pause below, so it is still 0 here during the first pause
              // and this branch runs once per test. The order matters: the callback looks while
              // the jobs are held, then the gate opens, then Pause waits. Waiting before opening
              // would run into the deadline. The gate stays open, so jobs started by later passes
              // go straight through.
              if (pauses_.load() == 0) {
                at_first_pause();
                gate.Open();
              }
              Pause();
            }};
  }
  // Counts starts over the whole test, across several daemons if there are some, unless the test
  // clears starts_ itself.
  int Starts(const std::string& user) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(starts_.begin(), starts_.end(), user));
  }
  std::string NewLog() const { return TraceLog().substr(log_start_); }

  // Raw queue contents: a null status or pass leaves that value out.
  void Seed(const std::string& user, const char* status, const char* pass, std::uint16_t retry) {
    // The handle is local to the helper, so the file is closed again before the daemon opens it.
    // An ASSERT in here leaves just this helper; the calling test goes on.
    auto db = bolt::DB::Open(QueueFilePath());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Update([&](bolt::Tx& tx) -> Result<void> {
      // All three buckets are created even when a value is left out. A null pass therefore gives a
      // password bucket without an entry for the user, which is a different state from a queue
      // file without buckets.
      for (auto name : {kQueueBucket, kPassBucket, kRetryBucket}) {
        if (auto b = tx.CreateBucketIfNotExists(name); !b) return std::unexpected(b.error());
      }
      if (status != nullptr) (void)tx.GetBucket(kQueueBucket)->Put(user, status);
      if (pass != nullptr) (void)tx.GetBucket(kPassBucket)->Put(user, pass);
      // The retry count is written in each case, replacing an older one, so seeding the same user
      // again resets the count.
      return tx.GetBucket(kRetryBucket)->Put(user, EncodeRetry(retry));
    }));
  }
  // Makes an empty queue that is still initialized. Without the queue bucket Run ends with an
  // internal error instead of finding nobody pending.
  void SeedBuckets() {
    auto db = bolt::DB::Open(QueueFilePath());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Update([&](bolt::Tx& tx) -> Result<void> {
      for (auto name : {kQueueBucket, kPassBucket, kRetryBucket}) {
        if (auto b = tx.CreateBucketIfNotExists(name); !b) return std::unexpected(b.error());
      }
      return {};
    }));
  }
  // Writes a well-formed record for a chosen process. The bucket is created here because Seed and
  // SeedBuckets leave it out.
  void SetPid(std::uint64_t pid) {
    auto db = bolt::DB::Open(QueueFilePath());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Update([&](bolt::Tx& tx) -> Result<void> {
      auto b = tx.CreateBucketIfNotExists(kProcBucket);
      if (!b) return std::unexpected(b.error());
      return (*b)->Put("pid", EncodePid(pid));
    }));
  }
  // Stores the bytes as given, so a test can write records that EncodePid would never produce,
  // such as an empty or a 4-byte one.
  void SetRecord(const std::string& record) {
    auto db = bolt::DB::Open(QueueFilePath());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Update([&](bolt::Tx& tx) -> Result<void> {
      auto b = tx.CreateBucketIfNotExists(kProcBucket);
      if (!b) return std::unexpected(b.error());
      return (*b)->Put("pid", record);
    }));
  }
  // Returns the raw record. An absent bucket and an absent key both give nullopt, so a released
  // claim looks the same as one that was never made.
  std::optional<std::string> Pid() {
    auto db = bolt::DB::Open(QueueFilePath());
    EXPECT_TRUE(db);
    std::optional<std::string> out;
    EXPECT_TRUE((*db)->Update([&](bolt::Tx& tx) -> Result<void> {
      if (bolt::Bucket* b = tx.GetBucket(kProcBucket)) out = b->Get("pid");
      return {};
    }));
    return out;
  }
  // Reads the queue into a map that tests compare as a whole, so an unexpected extra user fails
  // the check too. A file without the queue bucket gives an empty map.
  std::map<std::string, Entry> Queue() {
    auto db = bolt::DB::Open(QueueFilePath());
    EXPECT_TRUE(db);
    std::map<std::string, Entry> out;
    EXPECT_TRUE((*db)->Update([&](bolt::Tx& tx) -> Result<void> {
      bolt::Bucket* q = tx.GetBucket(kQueueBucket);
      bolt::Bucket* r = tx.GetBucket(kRetryBucket);
      if (q == nullptr) return {};
      return q->ForEach([&](std::string_view k, std::string_view v, bool) -> Result<void> {
        auto retry = r != nullptr ? r->Get(k) : std::nullopt;
        // 0xFFFF marks a user without a stored retry count, so that a lost count cannot pass for a
        // real 0.
        out[std::string(k)] = {std::string(v), retry ? DecodeRetry(*retry) : std::uint16_t{0xFFFF}};
        return {};
      });
    }));
    return out;
  }

  fs::path dir_;
  std::size_t log_start_ = 0;
  config::Configuration config_;
  Daemon::Hooks hooks_;
  std::optional<Daemon> daemon_;
  // Guards starts_ and passwords_ while jobs run. Tests read them directly only once Run has
  // returned.
  std::mutex mu_;
  std::vector<std::string> starts_;
  std::map<std::string, std::string> passwords_;
  // Atomic because the hook may raise it on the thread that runs the daemon while other threads of
  // a test exist.
  std::atomic<int> pauses_{0};
};

TEST_F(DaemonTest, AnotherLiveDaemonLeavesEverythingAsItIs) {
  Seed("a@x", "new", "pw", 0);
  Seed("b@x", "inprogress", "pw", 2);
  StandInDaemon other({"-b", "-w", dir_.string()});
  ASSERT_TRUE(other.ready());
  SetPid(static_cast<std::uint64_t>(other.pid()));
  RunDaemon();
  EXPECT_EQ(Starts("a@x"), 0);
  // b@x is still "inprogress" with 2 retries, so the check for hung users has not run: a daemon
  // that fails to get the claim stops before touching the queue.
  EXPECT_EQ(Queue(), (std::map<std::string, Entry>{{"a@x", {"new", 0}}, {"b@x", {"inprogress", 2}}}));
  // The daemon that lost must not delete the record on its way out, because it belongs to the
  // other process.
  EXPECT_EQ(Pid(), EncodePid(static_cast<std::uint64_t>(other.pid())));
  EXPECT_THAT(NewLog(), HasSubstr("Daemon is already running. Exiting"));
}

// The id of a daemon that died may since belong to any process; only a kvr
// daemon of this working directory keeps its claim.
TEST_F(DaemonTest, RecordNamingAnotherProgramIsClaimed) {
  // A real daemon look-alike with the batch option, differing from a valid owner just in its
  // working directory.
  StandInDaemon elsewhere({"-b", "-w", (dir_ / "elsewhere").string()});
  ASSERT_TRUE(elsewhere.ready());
  Seed("a@x", "inprogress", "pw", 0);
  SetPid(static_cast<std::uint64_t>(elsewhere.pid()));
  RunDaemon();
  EXPECT_EQ(Starts("a@x"), 1);
  // The count goes from 0 to 2 in two steps: clearing the hung user stores failed with 1, and the
  // pass that starts a failed user again raises it to 2. The job then succeeds and keeps the
  // count.
  EXPECT_EQ(Queue(), (std::map<std::string, Entry>{{"a@x", {"migrated", 2}}}));
  EXPECT_EQ(Pid(), std::nullopt);
  const std::string log = NewLog();
  EXPECT_THAT(
      log,
      HasSubstr("PID " + std::to_string(elsewhere.pid()) +
                " found in DB but that process is not a kvr daemon of this working directory (it works in " +
                (dir_ / "elsewhere").string() + ") - assuming the daemon died, taking over"));
  EXPECT_THAT(log, Not(HasSubstr("Daemon is already running")));
}

TEST_F(DaemonTest, StaleRecordOfADeadDaemonIsClaimed) {
  // A child that has exited and been reaped: its id names no process.
  pid_t child = ::fork();
  // _exit leaves the child without running the exit handlers or flushing the buffers it inherited
  // from the test process.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Reaping is needed: until then the child would be a zombie and its id would still name a
  // process.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);

  Seed("a@x", "inprogress", "pw", 1);
  SetPid(static_cast<std::uint64_t>(child));
  RunDaemon();
  EXPECT_EQ(Starts("a@x"), 1);
  // Same two steps as for any hung user that is started again: 1 becomes 2 when it is cleared and
  // 3 when it is restarted.
  EXPECT_EQ(Queue(), (std::map<std::string, Entry>{{"a@x", {"migrated", 3}}}));
  EXPECT_EQ(Pid(), std::nullopt);
  const std::string log = NewLog();
  EXPECT_THAT(log,
              HasSubstr("PID " + std::to_string(child) +
                        " found in DB but no such process exists - assuming the daemon died, taking over"));
  EXPECT_THAT(log, Not(HasSubstr("Daemon is already running")));
}

// A record that can name no process blocks nothing: the daemon takes it
// over and says why; one of the wrong length is logged without a number.
TEST_F(DaemonTest, RecordNamingNoProcessIsClaimed) {
  // The full record has 8 bytes, so substr(4) below leaves 4 of them. Such a part must be rejected
  // for its length and not read as some other process id.
  const std::string own = EncodePid(static_cast<std::uint64_t>(::getpid()));
  const std::string range = "that is no process id of this system (they run from 1 to " +
                            std::to_string(MaxProcessId()) + ") - assuming the daemon died, taking over";
  struct Case {
    const char* name;
    std::string record;
    std::string logged;
  } cases[] = {
      {"pid 0", EncodePid(0), "PID 0 found in DB but " + range},
      {"above the range", EncodePid(MaxProcessId() + 1),
       "PID " + std::to_string(MaxProcessId() + 1) + " found in DB but " + range},
      {"4 bytes of this process's id", own.substr(4),
       "PID record found in DB but a process id takes 8 bytes and the record has 4, so it names no process - "
       "assuming the daemon died, taking over"},
      {"empty", "",
       "PID record found in DB but a process id takes 8 bytes and the record has 0, so it names no process - "
       "assuming the daemon died, taking over"},
  };
  // One daemon serves all the cases, which works because each case releases its claim at the end.
  Daemon& daemon = NewDaemon();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetRecord(c.record);
    // The mark is taken per case, so that a line logged for an earlier case cannot satisfy the
    // check of a later one.
    const std::size_t before = TraceLog().size();
    EXPECT_TRUE(DaemonTestPeer::ClaimPidRecord(daemon));
    EXPECT_EQ(Pid(), own);
    // The added line break pins the end of the message, so text after the expected reason fails
    // the check.
    EXPECT_THAT(TraceLog().substr(before), HasSubstr(c.logged + "\n"));
    // The claimed record names this process as the daemon.
    EXPECT_EQ(CheckPidRecord(*Pid(), dir_.string()).verdict, DaemonCheck::kDaemon);
    DaemonTestPeer::ReleasePidRecord(daemon);
  }
}

TEST_F(DaemonTest, PidRecordIsClaimedOnlyOnce) {
  Daemon& daemon = NewDaemon();
  EXPECT_TRUE(DaemonTestPeer::ClaimPidRecord(daemon));
  EXPECT_EQ(Pid(), EncodePid(static_cast<std::uint64_t>(::getpid())));
  // The record now names this very process, and since it holds the claim it counts as a live
  // daemon. The second claim is refused just as one against another daemon would be.
  EXPECT_FALSE(DaemonTestPeer::ClaimPidRecord(daemon));
  DaemonTestPeer::ReleasePidRecord(daemon);
  EXPECT_EQ(Pid(), std::nullopt);
  EXPECT_TRUE(DaemonTestPeer::ClaimPidRecord(daemon));
}

TEST_F(DaemonTest, EmptyQueueMakesOnePassAndReleasesThePid) {
  // An empty but initialized queue is needed here; with no buckets at all Run would throw.
  SeedBuckets();
  RunDaemon();
  // With nobody pending and no job running, the loop ends after its first pass, before it would
  // pause.
  EXPECT_EQ(pauses_.load(), 0);
  EXPECT_EQ(Pid(), std::nullopt);
  const std::string log = NewLog();
  EXPECT_THAT(log, HasSubstr("PID not found in DB - assuming the daemon is not running"));
  EXPECT_THAT(log, HasSubstr("Daemon is not running. Will proceed"));
  EXPECT_THAT(log, HasSubstr("No more pending users; waiting for jobs to complete"));
  EXPECT_THAT(log, Not(HasSubstr("Waiting for another run")));
}

TEST_F(DaemonTest, TenUsersFillEightSlotsInByteOrder) {
  // Byte order: upper case before lower case, "u10" before "u2".
  const std::vector<std::string> names = {"u2", "u10", "Zed", "alice", "u3", "bob", "u1", "Ann", "u9", "c"};
  for (const auto& n : names) Seed(n, "new", ("pw-" + n).c_str(), 0);
  std::vector<std::string> sorted = names;
  // std::string compares by byte value, giving Ann, Zed, alice, bob, c, u1, u10, u2, u3, u9. The
  // first eight fill the slots, and u3 and u9 have to wait for a later pass.
  std::sort(sorted.begin(), sorted.end());

  JobGate gate;
  std::map<std::string, Entry> at_first_pause;
  // Stays -1 if no pause happens, which then fails the check below instead of looking like an idle
  // daemon.
  int first_jobcount = -1;
  HoldJobsUntilFirstPause(gate, [&] {
    first_jobcount = RunningJobs();
    at_first_pause = Queue();
  });
  RunDaemon();

  // No "Queue.jobs" is set here, so the default of 8 slots applies.
  EXPECT_EQ(first_jobcount, 8);
  for (std::size_t k = 0; k < sorted.size(); ++k) {
    // Read from the file during the first pause: started users are already stored as "inprogress"
    // while their jobs are held, and the rest are untouched.
    EXPECT_EQ(at_first_pause[sorted[k]].status, k < 8 ? "inprogress" : "new") << sorted[k];
  }
  std::map<std::string, Entry> want;
  for (const auto& n : names) {
    // A first start does not raise the count, so users that succeed at once end with 0 retries.
    want[n] = {"migrated", 0};
    EXPECT_EQ(Starts(n), 1) << n;
    EXPECT_EQ(passwords_[n], "pw-" + n);
  }
  EXPECT_EQ(Queue(), want);
  EXPECT_EQ(RunningJobs(), 0);
  EXPECT_EQ(Pid(), std::nullopt);
}

TEST_F(DaemonTest, JobsSettingBoundsTheSlots) {
  for (const char* n : {"a", "b", "c", "d", "e"}) Seed(n, "new", "pw", 0);
  // Has to be set before RunDaemon, since the daemon is constructed there with config_ as it is at
  // that moment.
  config_.Set("Queue.jobs", std::int64_t{3});
  JobGate gate;
  int first_jobcount = -1;
  HoldJobsUntilFirstPause(gate, [&] { first_jobcount = RunningJobs(); });
  RunDaemon();
  EXPECT_EQ(first_jobcount, 3);
  for (const char* n : {"a", "b", "c", "d", "e"}) EXPECT_EQ(Queue()[n].status, "migrated") << n;

  struct Case {
    std::optional<std::int64_t> jobs;
    std::int32_t want;
  };
  // An unset value gives 8, and set values are limited to the range 1 to 256: 0 and -4 become 1,
  // and 100000 becomes 256.
  for (const Case& c : {Case{std::nullopt, 8}, Case{1, 1}, Case{32, 32}, Case{0, 1}, Case{-4, 1},
                        Case{256, 256}, Case{100000, 256}}) {
    config::Configuration conf;
    if (c.jobs) conf.Set("Queue.jobs", *c.jobs);
    EXPECT_EQ(MaxJobs(conf), c.want) << (c.jobs ? *c.jobs : -1);
  }
}

TEST_F(DaemonTest, UserFailingEveryTimeIsStartedSixTimes) {
  Seed("bad@x", "new", "pw", 0);
  Seed("good@x", "new", "pw", 0);
  hooks_ = {.migrate =
                [this](const config::Configuration&, const std::string& user, const std::string& pass) {
                  Record(user, pass);
                  // The failure leaves the hook as an exception and is turned by the daemon into a
                  // failed job; its text reappears in the error line checked below.
                  if (user == "bad@x") logger::PanicMessage("cannot log in as " + user);
                },
            .pause = [this] { Pause(); }};
  RunDaemon();

  // One first start plus five retries. Restarting raises the count from 0 up to 5, and after the
  // sixth failure the count is already at its limit, so the user stays failed.
  EXPECT_EQ(Starts("bad@x"), 6);
  EXPECT_EQ(Starts("good@x"), 1);
  EXPECT_EQ(Queue(), (std::map<std::string, Entry>{{"bad@x", {"failed", 5}}, {"good@x", {"migrated", 0}}}));
  EXPECT_EQ(Pid(), std::nullopt);
  const std::string log = NewLog();
  for (int n = 1; n <= 5; ++n) {
    EXPECT_THAT(log, HasSubstr("User: bad@x failed migration: " + std::to_string(n) + " times. Will retry"));
  }
  EXPECT_THAT(log, HasSubstr("User: bad@x has reached max retries. No longer trying"));
  EXPECT_THAT(log, HasSubstr("Error migrating user \"bad@x\": cannot log in as bad@x; "));
  EXPECT_THAT(log, HasSubstr("Migration complete for user \"good@x\""));
}

// A job that fails after the last pass that met a pending user is retried
// all the same: the passes go on while a job runs.
TEST_F(DaemonTest, JobFailingAfterTheLastPendingPassIsRetried) {
  Seed("slow@x", "new", "pw", 0);
  JobGate second_pause;
  hooks_ = {.migrate =
                [&](const config::Configuration&, const std::string& user, const std::string& pass) {
                  Record(user, pass);
                  // Record has already counted this start, so the first attempt sees 1 and goes on
                  // to fail, while the second sees 2 and succeeds at once.
                  if (Starts(user) > 1) return;
                  // Fails only once a pass found it running and nobody pending.
                  second_pause.Hold();
                  logger::PanicMessage("dropped after a while");
                },
            .pause =
                [&] {
                  // Pause is not used here because it would wait for the very job that waits for
                  // this gate. The job is held through the first pause, the second pass finds it
                  // still running, and the second pause lets it fail.
                  if (++pauses_ >= 2) second_pause.Open();
                  // Keeps the daemon from looping at full speed while the job finishes.
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }};
  RunDaemon();

  EXPECT_EQ(Starts("slow@x"), 2);
  // Failing does not raise the count; the restart does, once, which leaves 1.
  EXPECT_EQ(Queue(), (std::map<std::string, Entry>{{"slow@x", {"migrated", 1}}}));
  EXPECT_EQ(Pid(), std::nullopt);
  EXPECT_EQ(RunningJobs(), 0);
}

// The daemon never idles: with its own wait (bounded far beyond the test's
// patience here), the next user starts as soon as a job's slot frees, and a
// user queued by another process while jobs run starts without waiting for
// them.
TEST_F(DaemonTest, WaitEndsWhenASlotFreesOrAUserIsQueued) {
  // The daemon's own pause may last twice as long as the test is ready to wait. A daemon that woke
  // up only when its pause ran out would therefore miss the deadline.
  const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(2 * test::kWaitBound);
  {
    SCOPED_TRACE("a slot frees");
    for (const char* n : {"a", "b", "c"}) Seed(n, "new", "pw", 0);
    // With a single slot the three users must run one after another, so the run depends on waking
    // up when the slot is freed.
    config_.Set("Queue.jobs", std::int64_t{1});
    // A null pause hook makes the daemon use its built-in wait, limited by pause_limit, instead of
    // the test's Pause.
    hooks_ = {.migrate = [this](const config::Configuration&, const std::string& user,
                                const std::string& pass) { Record(user, pass); },
              .pause = nullptr,
              .pause_limit = bound};
    std::atomic<bool> ended{false};
    std::thread run([&] {
      RunDaemon();
      ended = true;
    });
    // EXPECT and not ASSERT: returning early would destroy a thread that has not been joined,
    // which ends the whole process.
    EXPECT_TRUE(WaitUntil([&] { return ended.load(); }, Deadline()))
        << "the daemon waited out its pause with a slot free";
    run.join();
    for (const char* n : {"a", "b", "c"}) EXPECT_EQ(Queue()[n].status, "migrated") << n;
  }
  {
    SCOPED_TRACE("a user is queued");
    // Two slots, so that "late" has a free one while "held" occupies the other.
    config_.Set("Queue.jobs", std::int64_t{2});
    JobGate gate;
    // Only the migrate hook changes; the null pause and its limit stay as the first block set
    // them.
    hooks_.migrate = [&](const config::Configuration&, const std::string& user, const std::string& pass) {
      Record(user, pass);
      if (user == "held") gate.Hold();
    };
    Seed("held", "new", "pw", 0);
    std::thread run([&] { RunDaemon(); });
    // Waiting for the first start makes sure the daemon holds its claim and is running before the
    // next user is queued.
    EXPECT_TRUE(WaitUntil([&] { return Starts("held") == 1; }, Deadline()));
    // The result is false while a daemon runs and true when none does; RefusedLoginIsTriedOnce
    // gets the second answer.
    EXPECT_FALSE(EnqueueUser(dir_.string(), "late", "pw", false)) << "no running daemon found";
    EXPECT_TRUE(WaitUntil([&] { return Starts("late") == 1; }, Deadline()))
        << "the user queued while a job ran waited for that job";
    // "held" is still blocked at this point, so "late" cannot have started because that job ended.
    EXPECT_FALSE(gate.IsOpen());
    // Must come before the join: Run does not return while a job is held.
    gate.Open();
    run.join();
    EXPECT_EQ(Queue()["late"].status, "migrated");
    EXPECT_EQ(Queue()["held"].status, "migrated");
  }
}

// A refused login is not tried again with the same password: the user's
// retries count as spent at once, and queueing it again starts it anew.
TEST_F(DaemonTest, RefusedLoginIsTriedOnce) {
  Seed("locked@x", "new", "wrong", 0);
  Seed("good@x", "new", "pw", 0);
  hooks_ = {.migrate =
                [this](const config::Configuration&, const std::string& user, const std::string& pass) {
                  Record(user, pass);
                  // The type of the exception decides here, not its text: other failures are
                  // retried, as in UserFailingEveryTimeIsStartedSixTimes.
                  if (user == "locked@x") throw importer::LoginRefused("[locked@x] Source login failed: NO");
                },
            .pause = [this] { Pause(); }};
  RunDaemon();

  EXPECT_EQ(Starts("locked@x"), 1);
  // The count jumps from 0 to the limit after one start, so the following passes no longer see the
  // user as pending.
  EXPECT_EQ(Queue(), (std::map<std::string, Entry>{{"good@x", {"migrated", 0}},
                                                   {"locked@x", {"failed", kMaxRetries}}}));
  EXPECT_THAT(NewLog(), HasSubstr("Error migrating user \"locked@x\": [locked@x] Source login failed: NO; "));

  EXPECT_TRUE(EnqueueUser(dir_.string(), "locked@x", "right", false));
  // Queueing again replaces "failed" with "new" and sets the count back to 0, which makes the user
  // pending again.
  EXPECT_EQ(Queue()["locked@x"], (Entry{"new", 0}));
  RunDaemon();
  // The hook refuses by user name whatever the password, so the second run adds exactly one more
  // start to the one of the first run.
  EXPECT_EQ(Starts("locked@x"), 2);
  EXPECT_EQ(Queue()["locked@x"], (Entry{"failed", kMaxRetries}));
}

// What ends a one-time run (a source server that cannot be identified)
// fails only that user's job in the daemon: the other jobs, running at the
// same moment, finish, and the daemon ends as usual.
TEST_F(DaemonTest, FatalCheckInAJobFailsOnlyThatUser) {
  for (const char* user : {"a@x", "bad@x", "c@x"}) Seed(user, "new", "pw", 0);
  // Opened by the failing job and awaited by the other two, so they are sure to be in progress
  // when it fails. It stays open, so later attempts of bad@x do not block anything.
  JobGate failed_fatally;
  hooks_ = {.migrate =
                [&](const config::Configuration&, const std::string& user, const std::string& pass) {
                  Record(user, pass);
                  if (user == "bad@x") {
                    failed_fatally.Open();
                    // Does not return; in a job it ends that job as a failure instead of ending
                    // the process, so the wait below is reached only by the healthy users.
                    logger::Fatal("Source server: Error detect ID capability %s", "NO not now");
                  }
                  // The healthy jobs are still running when it fails.
                  failed_fatally.Hold();
                },
            .pause = [this] { Pause(); }};
  RunDaemon();

  // Counts as an ordinary failure with the full number of retries, unlike a refused login.
  EXPECT_EQ(Starts("bad@x"), 6);
  EXPECT_EQ(Queue(), (std::map<std::string, Entry>{
                         {"a@x", {"migrated", 0}}, {"bad@x", {"failed", 5}}, {"c@x", {"migrated", 0}}}));
  EXPECT_EQ(Pid(), std::nullopt);
  EXPECT_EQ(RunningJobs(), 0);
  const std::string log = NewLog();
  // The fatal check writes its own line, and the daemon then reports the same text again in the
  // error line for the user. The leading bracket ties the match to the start of the message, so
  // the second line cannot satisfy it.
  EXPECT_THAT(log, HasSubstr("] Source server: Error detect ID capability NO not now\n"));
  EXPECT_THAT(
      log,
      HasSubstr("Error migrating user \"bad@x\": Source server: Error detect ID capability NO not now; "));
  EXPECT_THAT(log, HasSubstr("Migration complete for user \"a@x\""));
  EXPECT_THAT(log, HasSubstr("Migration complete for user \"c@x\""));
  EXPECT_THAT(log, HasSubstr("No more pending users; waiting for jobs to complete"));
}

// A daemon transaction that cannot be stored is reported; a pass that
// cannot be stored starts no job, since its users were never marked
// "inprogress" in the file. Opens of the queue file: 1 claims the record, 2
// clears hung users, 3 is the first pass, then the jobs' completions and the
// later passes; the last one deletes the record.
TEST_F(DaemonTest, FailedWritesAreReportedAndNothingRunsUnstored) {
  // failing_open is the number of the queue file open that fails, counted from where the fault is
  // set. after and starts describe the queue and the started jobs at the end, and pid_left tells
  // whether the record survives the run.
  struct Case {
    const char* name;
    std::function<void(DaemonTest&)> seed;
    int failing_open;
    std::string logged;
    std::map<std::string, Entry> after;
    std::map<std::string, int> starts;
    bool pid_left;
  };
  // One user for the step that clears hung users and one for the pass, so the result shows which
  // of the two was stored.
  const auto hung_and_new = [](DaemonTest& t) {
    t.Seed("h@x", "inprogress", "pw", 0);
    t.Seed("n@x", "new", "pw", 0);
  };
  // Failing open 2 leaves h@x "inprogress", which a pass does not treat as pending, while n@x runs
  // normally. Failing open 3 keeps the already stored {failed, 1} but loses the restart that would
  // have made it 2. On an empty queue there are no jobs or later passes, so open 4 is the deletion
  // of the record.
  const std::vector<Case> cases = {
      {"hung users",
       hung_and_new,
       2,
       "Cannot set the hung users to failed: injected failure",
       {{"h@x", {"inprogress", 0}}, {"n@x", {"migrated", 0}}},
       {{"h@x", 0}, {"n@x", 1}},
       false},
      {"first pass",
       hung_and_new,
       3,
       "Cannot store the queue pass, no migration started: injected failure",
       {{"h@x", {"failed", 1}}, {"n@x", {"new", 0}}},
       {{"h@x", 0}, {"n@x", 0}},
       false},
      {"pid record",
       [](DaemonTest& t) { t.SeedBuckets(); },
       4,
       "Cannot delete the daemon's pid record: injected failure",
       {},
       {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(QueueFilePath());
    // Seeding comes before the fault is set, as its own opens would otherwise be counted and could
    // fail.
    c.seed(*this);
    const std::size_t log_start = TraceLog().size();
    const int starts_before = static_cast<int>(starts_.size());
    SetQueueIoFault([&c](int open, bolt::IoStep) -> Result<void> {
      if (open == c.failing_open) return Fail("injected failure");
      return {};
    });
    RunDaemon();
    // Removed before the checks, because Queue and Pid open the same file.
    SetQueueIoFault({});
    EXPECT_THAT(TraceLog().substr(log_start), HasSubstr("] " + c.logged + "\n"));
    EXPECT_EQ(Queue(), c.after);
    for (const auto& [user, n] : c.starts) {
      EXPECT_EQ(Starts(user), n) << user;
    }
    // Compares the total as well, so that a start of a user the case does not name is noticed.
    EXPECT_EQ(static_cast<int>(starts_.size()) - starts_before,
              std::accumulate(c.starts.begin(), c.starts.end(), 0,
                              [](int sum, const auto& e) { return sum + e.second; }));
    EXPECT_EQ(Pid().has_value(), c.pid_left);
    EXPECT_EQ(RunningJobs(), 0);
    // The lock is taken after the last call of Starts, which locks the same mutex and would block.
    // The list is emptied because the cases share user names.
    std::lock_guard lock(mu_);
    starts_.clear();
  }
}

TEST_F(DaemonTest, HungUsersAtStartUp) {
  struct Case {
    const char* user;
    const char* status;
    std::uint16_t retry;
    Entry after_clear;
    Entry after_run;
    int starts;
  };
  // h0 is cleared to {failed, 1}, restarted with 2 and migrated. h4 reaches the limit of 5 by
  // being cleared and is not started again. h5 and h9 are set to failed with their counts
  // unchanged, so a count above the limit is not cut back. The migrated user is left alone, and
  // the new one starts without a raised count.
  const std::vector<Case> cases = {
      {"h0", "inprogress", 0, {"failed", 1}, {"migrated", 2}, 1},
      {"h1", "inprogress", 1, {"failed", 2}, {"migrated", 3}, 1},
      {"h4", "inprogress", 4, {"failed", 5}, {"failed", 5}, 0},
      {"h5", "inprogress", 5, {"failed", 5}, {"failed", 5}, 0},
      {"h9", "inprogress", 9, {"failed", 9}, {"failed", 9}, 0},
      {"m", "migrated", 1, {"migrated", 1}, {"migrated", 1}, 0},
      {"n", "new", 0, {"new", 0}, {"migrated", 0}, 1},
  };
  for (const auto& c : cases) Seed(c.user, c.status, "pw", c.retry);

  Daemon& daemon = NewDaemon();
  // Runs this step by itself, since in a full Run the passes would change the states again before
  // they could be read.
  DaemonTestPeer::FailHungUsers(daemon);
  std::map<std::string, Entry> cleared = Queue();
  for (const auto& c : cases) EXPECT_EQ(cleared[c.user], c.after_clear) << c.user;
  const std::string log = NewLog();
  EXPECT_THAT(log, HasSubstr("Checking hung status fo user: m, state: migrated, retry: 1"));
  EXPECT_THAT(log, HasSubstr("Found hung user: h1 on 1 retries"));
  EXPECT_THAT(log, HasSubstr("User: h1 hung on retry 1. Will set to failed and increase retries"));
  EXPECT_THAT(log, HasSubstr("User: h5 hung on max retries. Will set to failed"));

  // A second daemon start finds them as the first one left them.
  for (const auto& c : cases) Seed(c.user, c.status, "pw", c.retry);
  daemon.Run();
  std::map<std::string, Entry> after = Queue();
  for (const auto& c : cases) {
    EXPECT_EQ(after[c.user], c.after_run) << c.user;
    EXPECT_EQ(Starts(c.user), c.starts) << c.user;
  }
}

TEST_F(DaemonTest, InternalErrorsEndTheDaemonAndReleaseThePid) {
  struct Case {
    const char* name;
    std::function<void(DaemonTest&)> seed;
    std::string message;
    std::map<std::string, Entry> after;
  };
  const std::vector<Case> cases = {
      {"no queue bucket",
       [](DaemonTest&) {},
       "The queue bucket does not exist in the DB - please initialize by running kvr_adduser",
       {}},
      {"no password",
       [](DaemonTest& t) {
         // a@x comes first in byte order, so the pass has already handled it when it meets b@x
         // without a password. This shows that the whole pass is undone and not just the part for
         // b@x.
         t.Seed("a@x", "new", "pw", 0);
         t.Seed("b@x", "failed", nullptr, 1);
       },
       "Internal error: user: b@x does not have a password in the password bucket",
       // The pass is rolled back: neither a@x's start nor b@x's count stays,
       // and a@x's job, never stored as "inprogress", does not run.
       {{"a@x", {"new", 0}}, {"b@x", {"failed", 1}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(QueueFilePath());
    c.seed(*this);
    try {
      RunDaemon();
      // Reached only if Run returns normally, which would mean that the error was swallowed.
      ADD_FAILURE() << "no failure raised";
    } catch (const logger::Failure& f) {
      EXPECT_EQ(std::string(f.what()), c.message);
    }
    // The error passes through Run to the caller, yet the record is gone, so the next daemon does
    // not find a stale claim.
    EXPECT_EQ(Pid(), std::nullopt);
    EXPECT_EQ(Queue(), c.after);
    EXPECT_EQ(RunningJobs(), 0);
    EXPECT_EQ(Starts("a@x"), 0);
  }
}

// Real processes behind the record: only a process of this test program in
// batch mode on this working directory counts as the daemon.
TEST(PidRecordTest, OnlyAKvrDaemonOfThisWorkingDirectoryRuns) {
  const fs::path dir = MakeTempDir("kvr-pid");
  // Gives an id that names no process, once the child has been reaped below.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  StandInDaemon here({"-b", "-w", dir.string()});
  // Started with the directory as its current one, so "." has to be resolved against that
  // process's directory and not against the one of the test.
  StandInDaemon here_relative({"-c", "config.toml", "-b", "-w", "."}, dir.string());
  StandInDaemon elsewhere({"-b", "-w", (dir / "other").string()});
  StandInDaemon queueing({"-q", "-w", dir.string()});
  ASSERT_TRUE(here.ready() && here_relative.ready() && elsewhere.ready() && queueing.ready());
  // Another program with a daemon's arguments.
  pid_t shell = ::fork();
  // The shell gets the daemon's options as its own parameters and then replaces itself with sleep
  // under the same id. From then on the command line is that of sleep, without any of those
  // options.
  if (shell == 0) {
    ::execl("/bin/sh", "sh", "-c", "exec sleep 60", "sh", "-b", "-w", dir.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(122);
  }
  ASSERT_GT(shell, 0);
  // Until the exec has happened the process still shows the shell's command line, which includes
  // -b and -w, and the case below would judge the wrong program.
  EXPECT_TRUE(WaitUntil(
      [&] {
        // The arguments may be unreadable or empty for a moment, so both are checked before the
        // first one is looked at.
        auto args = platform::ProcessArguments(shell);
        return args && !args->empty() && args->front() == "sleep";
      },
      Deadline(), std::chrono::milliseconds(5)))
      << "the shell did not become sleep";

  const auto pid = [](pid_t p) { return EncodePid(static_cast<std::uint64_t>(p)); };
  struct Case {
    const char* name;
    std::string record;
    DaemonCheck::Verdict verdict;
    std::string why;  // a part of the reason given
  };
  const std::vector<Case> cases = {
      {"daemon of this directory", pid(here.pid()), DaemonCheck::kDaemon,
       "kvr daemon of this working directory"},
      {"daemon started in it with -w .", pid(here_relative.pid()), DaemonCheck::kDaemon, ""},
      {"daemon of another directory", pid(elsewhere.pid()), DaemonCheck::kStale,
       "(it works in " + (dir / "other").string() + ")"},
      {"this program without -b", pid(queueing.pid()), DaemonCheck::kStale, "without the batch option)"},
      {"another program", pid(shell), DaemonCheck::kStale, "sleep without the batch option)"},
      {"this process, which claimed nothing", pid(::getpid()), DaemonCheck::kStale,
       "it is this process, which does not run the daemon"},
      {"vanished", pid(gone), DaemonCheck::kStale, "no such process exists"},
      {"no usable id", pid(0), DaemonCheck::kStale, "that is no process id of this system"},
      {"not 8 bytes", "\x01\x02", DaemonCheck::kStale,
       "a process id takes 8 bytes and the record has 2, so it names no process"},
  };
  // Each record goes through the full check: decoding, looking at the real process and judging it.
  // The reason is matched in part, because the rest depends on ids and paths of the run.
  for (const auto& c : cases) {
    const DaemonCheck got = CheckPidRecord(c.record, dir.string());
    EXPECT_EQ(got.verdict, c.verdict) << c.name << ": " << got.why;
    EXPECT_THAT(got.why, HasSubstr(c.why)) << c.name;
  }
  ::kill(shell, SIGKILL);
  ::waitpid(shell, nullptr, 0);
  fs::remove_all(dir);
}

// The decision on what could be seen of a process, the option forms and the
// cases in which the process cannot be looked at well enough.
TEST(PidRecordTest, JudgesWhatCanBeSeenOfTheProcess) {
  const std::string kvr = "/opt/kvr/bin/kvr";
  const std::string work = "/srv/queue";
  // Builds a view in which everything can be read: the program, its current directory /srv and the
  // arguments with the program name put in front. The cases below then take away or change one
  // thing at a time.
  auto daemon = [&](std::vector<std::string> args) {
    ProcessView v;
    v.exists = true;
    v.executable = kvr;
    v.directory = "/srv";
    args.insert(args.begin(), "kvr");
    v.arguments = std::move(args);
    return v;
  };
  struct Case {
    const char* name;
    ProcessView view;
    bool claimed;
    DaemonCheck::Verdict verdict;
  };
  ProcessView unreadable_exe = daemon({"-b", "-w", work});
  // An empty optional means that the value could not be read, which must lead to "unknown" and not
  // to "stale": a daemon that may be alive keeps its record.
  unreadable_exe.executable.reset();
  unreadable_exe.hidden = "readlink /proc/9/exe: Permission denied";
  // A relative -w means nothing without the current directory of the process, so this one cannot
  // be decided. The next view has an absolute -w and can be.
  ProcessView unreadable_cwd = daemon({"-b", "-w", "queue"});
  unreadable_cwd.directory.reset();
  ProcessView unreadable_cwd_absolute = daemon({"-b", "-w", work});
  unreadable_cwd_absolute.directory.reset();
  ProcessView no_args = daemon({});
  no_args.arguments.reset();
  ProcessView zombie = daemon({});
  // An argument list that was read and is empty, as Linux shows for a zombie. It differs from
  // no_args, where nothing could be read, and leads to "stale".
  zombie.arguments = std::vector<std::string>{};
  ProcessView upgraded = daemon({"-b", "-w", work});
  // Linux adds this suffix to the executable link once the file has been removed or replaced, so a
  // daemon that still runs after an upgrade must keep its claim.
  upgraded.executable = kvr + " (deleted)";
  ProcessView other_program = daemon({"-b", "-w", work});
  other_program.executable = "/usr/bin/sleep";
  ProcessView other_installation = daemon({"-b", "-w", work});
  // A different path with the same file name is accepted, so a daemon started from a second
  // installation still protects the queue.
  other_installation.executable = "/usr/local/bin/kvr";
  // For the own process no arguments are needed: the verdict follows from whether it has claimed
  // the record, so the same view appears twice in the table.
  ProcessView self;
  self.exists = true;
  self.is_self = true;
  // Relative directories resolve against /srv: "queue/" gives /srv/queue and matches, the trailing
  // slash making no difference. Without -w the default "." gives /srv, which does not match. A
  // later -w or --workingdir replaces an earlier one, and after "--" a -b is no longer an option.
  const std::vector<Case> cases = {
      {"-b -w dir", daemon({"-b", "-w", work}), false, DaemonCheck::kDaemon},
      {"--batch --workingdir=dir", daemon({"--batch", "--workingdir=" + work}), false, DaemonCheck::kDaemon},
      {"-w=rel against its cwd", daemon({"-w=queue/", "-b"}), false, DaemonCheck::kDaemon},
      {"last -w counts", daemon({"-w", "/tmp", "-b", "--workingdir", "queue"}), false, DaemonCheck::kDaemon},
      {"default . in another cwd", daemon({"-b"}), false, DaemonCheck::kStale},
      {"-b after --", daemon({"-w", work, "--", "-b"}), false, DaemonCheck::kStale},
      {"upgraded executable", upgraded, false, DaemonCheck::kDaemon},
      {"other executable", other_program, false, DaemonCheck::kStale},
      {"another installation", other_installation, false, DaemonCheck::kDaemon},
      {"executable hidden", unreadable_exe, false, DaemonCheck::kUnknown},
      {"directory hidden, relative -w", unreadable_cwd, false, DaemonCheck::kUnknown},
      {"directory hidden, absolute -w", unreadable_cwd_absolute, false, DaemonCheck::kDaemon},
      {"arguments hidden", no_args, false, DaemonCheck::kUnknown},
      {"zombie", zombie, false, DaemonCheck::kStale},
      {"gone", ProcessView{}, false, DaemonCheck::kStale},
      {"this process, claimed", self, true, DaemonCheck::kDaemon},
      {"this process, not claimed", self, false, DaemonCheck::kStale},
  };
  for (const auto& c : cases) {
    const DaemonCheck got = JudgeDaemon(c.view, kvr, work, c.claimed);
    EXPECT_EQ(got.verdict, c.verdict) << c.name << ": " << got.why;
    // The daemon logs the reason for its decision, so no verdict may come without one.
    EXPECT_FALSE(got.why.empty()) << c.name;
  }
  EXPECT_EQ(JudgeDaemon(unreadable_exe, kvr, work, false).why,
            "that process cannot be looked at (readlink /proc/9/exe: Permission denied)");
  EXPECT_EQ(JudgeDaemon(other_program, kvr, work, false).why,
            "that process is not a kvr daemon of this working directory (it runs /usr/bin/sleep)");
  // If the path of the own program is not known there is nothing to compare with, and even a fully
  // visible process with matching options stays undecided.
  EXPECT_EQ(JudgeDaemon(daemon({"-b", "-w", work}), std::nullopt, work, false).verdict,
            DaemonCheck::kUnknown);
}

}  // namespace
}  // namespace kvr::runner
