#include "runner/daemon.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "common/text.h"
#include "importer/importer.h"
#include "logger/logger.h"
#include "platform/directories.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "runner/one_user.h"
#include "runner/pid_record.h"

namespace kvr::runner {

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void WaitGroup::Done() {
  std::lock_guard lock(mu_);
  if (--count_ <= 0) {
    count_ = 0;
    zero_.notify_all();
  }
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  zero_.wait(lock, [this] { return count_ == 0; });
}

namespace {

constexpr std::string_view kNoQueueBucket =
    "The queue bucket does not exist in the DB - please initialize by running kvr_adduser";

std::uint16_t RetryOf(bolt::Bucket* retry, std::string_view user) {
  if (retry == nullptr) return 0;
  auto v = retry->Get(user);
  return v ? DecodeRetry(*v) : 0;
}

// The users of the queue bucket with their statuses, in byte order. The walk
// is finished before anything is written, so writes cannot disturb it.
std::vector<std::pair<std::string, std::string>> Users(bolt::Bucket& queue) {
  std::vector<std::pair<std::string, std::string>> users;
  (void)queue.ForEach([&](std::string_view key, std::string_view value, bool is_bucket) -> Result<void> {
    if (!is_bucket) users.emplace_back(std::string(key), std::string(value));
    return {};
  });
  return users;
}

// A daemon transaction on `db` that could not be stored. A damaged file
// ends the process as it does everywhere; any other failure is logged at
// error level and the caller goes on as it says.
void ReportFailedWrite(const QueueFile& db, std::string_view what, const Error& e) {
  if (QueueDamaged(e)) db.Fail(e);
  logger::Error("%s: %s", what, e.message);
}

}  // namespace

Daemon::Daemon(std::string working_dir, config::Configuration config)
    : Daemon(std::move(working_dir), std::move(config), Hooks{}) {}

Daemon::Daemon(std::string working_dir, config::Configuration config, Hooks hooks)
    : working_dir_(std::move(working_dir)), config_(std::move(config)), hooks_(std::move(hooks)) {
  if (!hooks_.migrate) {
    hooks_.migrate = [this](const config::Configuration& c, const std::string& user,
                            const std::string& pass) { MigrateWithImporter(c, user, pass); };
  }
  if (!hooks_.pause) hooks_.pause = [this] { WaitForChange(); };
}

void Daemon::MigrateWithImporter(const config::Configuration& config, const std::string& user,
                                 const std::string& pass) const {
  importer::Importer i(importer::Settings::From(config));
  RunWithReport(
      i, user, working_dir_, [&] { i.Run(user, pass); }, true);
}

bool Daemon::ClaimPidRecord() {
  auto db = OpenQueue(working_dir_);
  bool claimed = false;
  auto st = db->Update([&](bolt::Tx& tx) -> Result<void> {
    auto proc = tx.CreateBucketIfNotExists(kProcBucket);
    if (!proc) logger::PanicMessage("Cannot create/open proc bucket");
    if (auto pid = (*proc)->Get("pid")) {
      const DaemonCheck check = CheckPidRecord(*pid, working_dir_);
      if (check.running()) {
        if (check.verdict == DaemonCheck::kUnknown) {
          logger::Info("PID %d found in DB is taken for the running daemon: %s", DecodePid(*pid), check.why);
        }
        return {};
      }
      // A daemon that died (killed, or ended by a fatal error) leaves its
      // record behind; honouring it would block the queue for good. A record
      // of the wrong length has no number to show.
      if (pid->size() == 8) {
        logger::Info("PID %d found in DB but %s - assuming the daemon died, taking over", DecodePid(*pid),
                     check.why);
      } else {
        logger::Info("PID record found in DB but %s - assuming the daemon died, taking over", check.why);
      }
    } else {
      logger::Trace("PID not found in DB - assuming the daemon is not running");
    }
    db.PutOrDie(**proc, "pid", EncodePid(static_cast<std::uint64_t>(::getpid())));
    claimed = true;
    return {};
  });
  if (!st) db.Fail(st.error());
  (void)db->Close();
  if (claimed) SetPidClaimed(true);
  return claimed;
}

void Daemon::ReleasePidRecord() {
  {
    auto db = OpenQueue(working_dir_);
    auto st = db->Update([&](bolt::Tx& tx) -> Result<void> {
      auto proc = tx.CreateBucketIfNotExists(kProcBucket);
      if (!proc) logger::PanicMessage("Cannot create/open proc bucket");
      return (*proc)->Delete("pid");
    });
    // The next queueing command finds the record naming a process that is no
    // daemon any more and starts a new one all the same.
    if (!st) ReportFailedWrite(db, "Cannot delete the daemon's pid record", st.error());
    (void)db->Close();
  }
  SetPidClaimed(false);
}

void Daemon::FailHungUsers() {
  auto db = OpenQueue(working_dir_);
  auto st = db->Update([&](bolt::Tx& tx) -> Result<void> {
    bolt::Bucket* queue = tx.GetBucket(kQueueBucket);
    if (queue == nullptr) logger::PanicMessage(kNoQueueBucket);
    bolt::Bucket* retry = tx.GetBucket(kRetryBucket);
    for (const auto& [user, status] : Users(*queue)) {
      const std::uint16_t count = RetryOf(retry, user);
      logger::Trace("Checking hung status fo user: %s, state: %s, retry: %d", common::Printable(user), status,
                    count);
      if (status != "inprogress") continue;
      logger::Trace("Found hung user: %s on %d retries", common::Printable(user), count);
      if (count > kMaxRetries - 1) {
        logger::Trace("User: %s hung on max retries. Will set to failed", common::Printable(user));
      } else {
        logger::Trace("User: %s hung on retry %d. Will set to failed and increase retries",
                      common::Printable(user), count);
        if (retry == nullptr) {
          auto created = tx.CreateBucketIfNotExists(kRetryBucket);
          if (!created) return std::unexpected(created.error());
          retry = *created;
        }
        if (auto put = retry->Put(user, EncodeRetry(static_cast<std::uint16_t>(count + 1))); !put) return put;
      }
      if (auto put = queue->Put(user, "failed"); !put) return put;
    }
    return {};
  });
  // Users left "inprogress" are then not started by the passes; the next
  // daemon tries again.
  if (!st) ReportFailedWrite(db, "Cannot set the hung users to failed", st.error());
  (void)db->Close();
}

std::int32_t MaxJobs(const config::Configuration& config) {
  if (!config.Has("Queue.jobs")) return kMaxJobs;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(config.GetInt("Queue.jobs"), 1, kMaxJobsLimit));
}

bool Daemon::PassOverQueue() {
  struct Job {
    std::string user, pass;
  };
  std::vector<Job> jobs;
  bool pending = false;
  const std::int32_t max_jobs = MaxJobs(config_);
  {
    auto db = OpenQueue(working_dir_);
    auto st = db->Update([&](bolt::Tx& tx) -> Result<void> {
      bolt::Bucket* queue = tx.GetBucket(kQueueBucket);
      if (queue == nullptr) logger::PanicMessage(kNoQueueBucket);
      bolt::Bucket* passwords = tx.GetBucket(kPassBucket);
      bolt::Bucket* retry = tx.GetBucket(kRetryBucket);
      for (const auto& [user, status] : Users(*queue)) {
        // The jobs of this pass start once it is stored; they count already.
        const std::int32_t busy = running_jobs_.load() + static_cast<std::int32_t>(jobs.size());
        logger::Trace("Jobcount is: %d", busy);
        if (busy >= max_jobs) {
          if (status == "new" || (status == "failed" && RetryOf(retry, user) < kMaxRetries)) pending = true;
          continue;
        }
        std::uint16_t count = RetryOf(retry, user);
        logger::Trace("User: %s, state: %s, retry: %d", common::Printable(user), status, count);
        if (status != "new" && status != "failed") continue;
        if (status == "failed") {
          if (count >= kMaxRetries) {
            logger::Info("User: %s has reached max retries. No longer trying", common::Printable(user));
            continue;
          }
          ++count;
          logger::Trace("User: %s failed migration: %d times. Will retry", common::Printable(user), count);
          if (retry != nullptr) {
            if (auto put = retry->Put(user, EncodeRetry(count)); !put) return put;
          }
        }
        std::optional<std::string> pass = passwords != nullptr ? passwords->Get(user) : std::nullopt;
        if (!pass) {
          logger::PanicMessage("Internal error: user: " + common::Printable(user) +
                               " does not have a password in the password bucket");
        }
        if (auto put = queue->Put(user, "inprogress"); !put) return put;
        jobs.push_back({user, std::move(*pass)});
        pending = true;
      }
      return {};
    });
    if (!st) {
      // Nothing of the pass is stored, so none of its jobs may run: their
      // users are not "inprogress" in the file. The pass reports nobody
      // pending: unless jobs still run (and so another pass follows), the
      // users wait for the next daemon.
      ReportFailedWrite(db, "Cannot store the queue pass, no migration started", st.error());
      return false;
    }
    (void)db->Close();
  }
  for (Job& job : jobs) {
    unfinished_jobs_.Add(1);
    running_jobs_.fetch_add(1);
    std::lock_guard lock(threads_mu_);
    threads_.emplace_back(&Daemon::RunJob, this, std::move(job.user), std::move(job.pass));
  }
  return pending;
}

void Daemon::RunJob(const std::string& user, const std::string& pass) {
  bool failed = false;
  bool refused = false;
  std::string what, stack;
  try {
    // What ends a one-time run (an unsupported source server) fails only
    // this user's job here.
    logger::FatalRaises fatal_fails_the_job;
    hooks_.migrate(config_, user, pass);
  } catch (const importer::LoginRefused& e) {
    failed = refused = true;
    what = e.what();
    stack = platform::CallStack();
  } catch (const std::exception& e) {
    failed = true;
    what = e.what();
    stack = platform::CallStack();
  } catch (...) {
    failed = true;
    what = "unknown failure";
    stack = platform::CallStack();
  }

  {
    auto db = OpenQueue(working_dir_);
    auto st = db->Update([&](bolt::Tx& tx) -> Result<void> {
      bolt::Bucket* queue = tx.GetBucket(kQueueBucket);
      if (queue == nullptr) return Fail(std::string(kNoQueueBucket));
      if (failed) {
        if (auto put = queue->Put(user, "failed"); !put) return put;
        logger::Trace("Error migrating user \"%s\": %s; %s", common::Printable(user), what, stack);
        if (refused) {
          // Another try with the same password would be refused again and
          // may lock the account: its retries count as spent. Queueing
          // the user again starts it anew.
          auto retry = tx.CreateBucketIfNotExists(kRetryBucket);
          if (!retry) return std::unexpected(retry.error());
          if (auto put = (*retry)->Put(user, EncodeRetry(kMaxRetries)); !put) return put;
          logger::Info("User: %s login refused. Not retried until queued again", common::Printable(user));
        }
      } else {
        if (auto put = queue->Put(user, "migrated"); !put) return put;
        logger::Trace("Migration complete for user \"%s\"", common::Printable(user));
      }
      return {};
    });
    if (!st) db.Fail(st.error());
    (void)db->Close();
  }
  // The slot is freed only once the outcome is in the file; then the wait
  // between passes is woken, so that the next pass finds the slot free
  // (threads_ is joined by WaitForJobs, so the daemon outlives this).
  unfinished_jobs_.Done();
  running_jobs_.fetch_sub(1);
  {
    std::lock_guard lock(wake_mu_);
    job_ended_ = true;
  }
  wake_.notify_all();
}

std::int64_t Daemon::QueueFileChanged() const {
  auto info = platform::StatPath(QueuePath(working_dir_));
  return info ? info->modified_ns : 0;
}

void Daemon::WaitForChange() {
  const auto until = std::chrono::steady_clock::now() + hooks_.pause_limit;
  std::unique_lock lock(wake_mu_);
  while (!job_ended_) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until || platform::StopRequested()) return;
    if (wake_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(kQueuePoll, until - now),
                       [this] { return job_ended_; })) {
      return;
    }
    lock.unlock();
    const bool written = QueueFileChanged() != queue_seen_ns_;
    lock.lock();
    if (written) return;
  }
}

void Daemon::WaitForJobs() {
  unfinished_jobs_.Wait();
  std::vector<std::thread> done;
  {
    std::lock_guard lock(threads_mu_);
    done.swap(threads_);
  }
  for (std::thread& t : done) t.join();
}

void Daemon::Run() {
  if (!ClaimPidRecord()) {
    logger::Trace("Daemon is already running. Exiting");
    return;
  }
  logger::Trace("Daemon is not running. Will proceed");
  try {
    FailHungUsers();
    // The passes go on while anyone is pending or running: a job that fails
    // after the last pass that met a pending user is retried by the next
    // one. The job count is read before the pass: a job counted out by then
    // wrote its outcome before, so the pass saw it.
    while (true) {
      {
        // A job that ends from here on is seen by this pass or wakes the
        // wait after it.
        std::lock_guard lock(wake_mu_);
        job_ended_ = false;
      }
      if (platform::StopRequested()) {
        // Asked to stop (kvr --stop): nothing more starts; what runs ends
        // and writes its outcome below.
        logger::Info("Stop requested: no further migration starts; waiting for %d running to finish",
                     running_jobs_.load());
        break;
      }
      const bool jobs_running = running_jobs_.load() > 0;
      const bool pending_users_exist = PassOverQueue();
      queue_seen_ns_ = QueueFileChanged();
      if (!pending_users_exist && !jobs_running) break;
      logger::Trace("Waiting for another run");
      hooks_.pause();
    }
    logger::Trace("No more pending users; waiting for jobs to complete");
    WaitForJobs();
  } catch (...) {
    // The jobs already started still write their outcome; only then is the
    // record released and the failure passed on.
    WaitForJobs();
    ReleasePidRecord();
    throw;
  }
  ReleasePidRecord();
}

}  // namespace kvr::runner
