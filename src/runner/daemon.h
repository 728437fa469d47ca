// The queue daemon: the background process (batch mode) that works through
// the queue file, at most MaxJobs(config) migrations at once, retrying
// failed users up to kMaxRetries times.
//
// Life of a daemon (Daemon::Run):
//   1. claim the "pid" record (ClaimPidRecord); leave at once when another
//      daemon of this queue runs;
//   2. turn users left "inprogress" by an earlier daemon into "failed"
//      (FailHungUsers);
//   3. pass over the queue (PassOverQueue), starting one job (RunJob) per
//      pending user while fewer than MaxJobs(config) run; while anyone is
//      pending or a job runs, wait for the next thing that can change that
//      (a job ends, the queue file is written by another process, at most
//      kPassPause) and pass again;
//   4. wait for the running jobs (WaitForJobs) and release the "pid" record
//      (ReleasePidRecord), also when a failure unwinds through Run.
//
// Every step opens the queue file, runs one write transaction and closes it;
// the store's file lock serialises the passes, the jobs' final status writes
// and queueing commands of other processes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "runner/queue_state.h"

namespace kvr::runner {

// Default and bounds of [Queue] jobs, the migrations that run at once.
inline constexpr std::int32_t kMaxJobs = 8;
inline constexpr std::int32_t kMaxJobsLimit = 256;

// The [Queue] jobs setting of `config`: kMaxJobs when absent, clamped to
// 1..kMaxJobsLimit.
std::int32_t MaxJobs(const config::Configuration& config);
inline constexpr std::uint16_t kMaxRetries = 5;
// The longest wait between two passes.
inline constexpr std::chrono::seconds kPassPause{5};
// How often the wait looks at the queue file for another process's write.
inline constexpr std::chrono::milliseconds kQueuePoll{100};

// Counts started jobs; Wait returns once each has called Done.
class WaitGroup {
 public:
  void Add(int n);
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int count_ = 0;  // guarded by mu_
};

class Daemon {
 public:
  // What the daemon does that tests replace: the migration of one user (by
  // default a fresh importer::Importer of the configuration and its Run,
  // reported with RunWithReport in the working directory; a job fails when
  // it throws) and the wait between passes (by default WaitForChange). Both
  // are called from the daemon's threads: `migrate` from every job at once,
  // `pause` from the thread of Run.
  struct Hooks {
    std::function<void(const config::Configuration& config, const std::string& user, const std::string& pass)>
        migrate;
    std::function<void()> pause;
    // The longest wait of the default pause.
    std::chrono::milliseconds pause_limit = kPassPause;
  };

  // A daemon of the queue file in `working_dir` (as given with -w) whose
  // jobs migrate with `config`. Empty members of `hooks` take the defaults.
  Daemon(std::string working_dir, config::Configuration config, Hooks hooks);
  Daemon(std::string working_dir, config::Configuration config);

  // The jobs hold on to the daemon until they end.
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The daemon's whole life (see above). Returns once every job it started
  // has written its outcome and the "pid" record is gone, or at once when
  // another daemon runs. Internal errors (logger::Failure) propagate after
  // the running jobs have finished and the "pid" record has been deleted.
  // Run once at a time; a daemon whose Run has returned may run again.
  void Run();

  // Jobs started and not yet finished. Raised by the pass before a job
  // starts, lowered by the job as its very last step. Safe from any thread.
  std::int32_t RunningJobs() const { return running_jobs_.load(); }

 private:
  // Tests take the steps of Run one at a time through it.
  friend class DaemonTestPeer;

  // Claims the "pid" record in one transaction: writes this process's id
  // (8 bytes big-endian) when there is none and returns true; returns false
  // when a running daemon holds it. A record naming a process that is not a
  // kvr daemon of this working directory (it no longer exists, or its id
  // went to another program) is left over by a daemon that died: the
  // decision is logged and the record claimed (see runner/pid_record.h).
  bool ClaimPidRecord();

  // Deletes the "pid" record; a failure to store that is logged.
  void ReleasePidRecord();

  // Sets every "inprogress" user to "failed", raising its retry count while
  // the count is below kMaxRetries. A failure to store that is logged, and
  // those users wait for the next daemon.
  void FailHungUsers();

  // One pass over the queue in byte order of the names: marks "inprogress"
  // each "new" user and each "failed" user below kMaxRetries (raising its
  // count) while fewer than MaxJobs(config_) would run, and once that
  // transaction is committed starts their jobs. Returns whether it started
  // a job or left a startable user for a later pass. A pass that cannot be
  // stored is logged at error level, starts nothing and returns false.
  bool PassOverQueue();

  // One job: migrates `user`, then writes "migrated" or "failed" (a failure
  // never escapes) and marks itself done in unfinished_jobs_ and
  // running_jobs_. Runs on its own thread; PassOverQueue has already counted
  // it. A fatal check during the migration (logger::Fatal) fails the job
  // instead of ending the daemon.
  void RunJob(const std::string& user, const std::string& pass);

  // Waits until every started job has finished (unfinished_jobs_ back to
  // zero) and reclaims their threads.
  void WaitForJobs();

  // The default wait between passes: returns when a job has ended since
  // the last pass began, when the queue file changed since that pass was
  // stored (a user queued by another process), or after the hooks'
  // pause_limit.
  void WaitForChange();
  // The queue file's last change, 0 when it cannot be examined.
  std::int64_t QueueFileChanged() const;

  // The default migrate hook.
  void MigrateWithImporter(const config::Configuration& config, const std::string& user,
                           const std::string& pass) const;

  // Set at construction and only read afterwards, by the jobs as well.
  const std::string working_dir_;
  const config::Configuration config_;
  Hooks hooks_;

  std::atomic<std::int32_t> running_jobs_{0};
  WaitGroup unfinished_jobs_;

  // Set by each job as it ends, cleared as a pass begins; WaitForChange
  // waits on it.
  std::mutex wake_mu_;
  std::condition_variable wake_;
  bool job_ended_ = false;  // guarded by wake_mu_
  // QueueFileChanged() once the last pass was stored; only the thread of
  // Run uses it.
  std::int64_t queue_seen_ns_ = 0;

  std::mutex threads_mu_;
  std::vector<std::thread> threads_;  // guarded by threads_mu_; joined by WaitForJobs
};

}  // namespace kvr::runner
