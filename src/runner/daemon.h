// The queue daemon: the background process (batch mode) that works through
// the queue file, at most kMaxJobs migrations at once, retrying failed users
// up to kMaxRetries times.
//
// Life of a daemon (Queuerun):
//   1. claim the "pid" record (check_running); leave at once when another
//      daemon of this queue runs;
//   2. turn users left "inprogress" by an earlier daemon into "failed"
//      (clearHungUsers);
//   3. pass over the queue (onepass), starting one job per pending user
//      while fewer than kMaxJobs run, and pause between passes while anyone
//      is pending;
//   4. wait for the running jobs and release the "pid" record (delete_pid),
//      also when a failure unwinds through Queuerun.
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
#include <string_view>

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
inline constexpr std::chrono::seconds kPassPause{5};

// Counts started jobs; Wait returns once each has called Done.
class WaitGroup {
 public:
  void Add(int n);
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int count_ = 0;
};

// Jobs started and not yet finished. Incremented by the pass before a job
// starts, decremented by the job as its very last step.
extern std::atomic<std::int32_t> jobcount;
extern WaitGroup wg;

// What the daemon does that tests replace: the migration of one user (by
// default a fresh importer::NewImporter(config) and its Run; a job fails
// when it throws) and the pause between passes (by default kPassPause).
struct DaemonHooks {
  std::function<void(const config::Configuration& config, const std::string& user, const std::string& pass)>
      migrate;
  std::function<void()> pause;
};
// Replaces the hooks; empty members restore the defaults. Call only while
// no daemon runs.
void SetDaemonHooks(DaemonHooks hooks);

// The daemon's whole life (see above). Returns once every job it started
// has written its outcome and the "pid" record is gone, or at once when
// another daemon runs. Internal errors (logger::Failure) propagate after the
// running jobs have finished and the "pid" record has been deleted.
void Queuerun(const config::Configuration& config);

// Claims the "pid" record in one transaction: writes this process's id
// (8 bytes big-endian) when there is none and returns false; returns true
// when a running daemon holds it. A record naming a process that is not a
// kvr daemon of this working directory (it no longer exists, or its id went
// to another program) is left over by a daemon that died: the decision is
// logged and the record claimed (see runner/pid_record.h).
bool check_running();

// Deletes the "pid" record; a failure to store that is logged.
void delete_pid();

// Sets every "inprogress" user to "failed", raising its retry count while
// the count is below kMaxRetries. A failure to store that is logged, and
// those users wait for the next daemon.
void clearHungUsers();

// One pass over the queue in byte order of the names: marks "inprogress"
// each "new" user and each "failed" user below kMaxRetries (raising its
// count) while fewer than MaxJobs(config) would run, and once that transaction is
// committed starts their jobs. Sets `pending_users_exist` when it started a
// job or left a startable user for a later pass. A pass that cannot be
// stored is logged at error level and starts nothing, leaving
// `pending_users_exist` as it was.
void onepass(bool& pending_users_exist, const config::Configuration& config);

// One job: migrates `user`, then writes "migrated" or "failed" (a failure
// never escapes) and marks itself done in wg and jobcount. Runs on its own
// thread; onepass has already counted it. A fatal check during the
// migration (logger::Fatal) fails the job instead of ending the daemon.
void runjob(const std::string& user, const std::string& pass, const config::Configuration& config);

// Waits until every started job has finished (wg back to zero) and
// reclaims their threads.
void wait_jobs();

}  // namespace kvr::runner
