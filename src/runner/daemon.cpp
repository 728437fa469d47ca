#include "runner/daemon.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "importer/importer.h"
#include "logger/logger.h"
#include "runner/pid_record.h"

namespace kvr::runner {

std::atomic<std::int32_t> jobcount{0};
WaitGroup wg;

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

void DefaultMigrate(const config::Configuration& config, const std::string& user,
                    const std::string& pass) {
  importer::Importer i = importer::NewImporter(config);
  i.Run(user, pass);
}

void DefaultPause() { std::this_thread::sleep_for(kPassPause); }

// Set only while no daemon runs; the jobs read them.
DaemonHooks hooks{DefaultMigrate, DefaultPause};

// The threads of started jobs, joined by wait_jobs.
std::mutex threads_mu;
std::vector<std::thread> threads;

// The stack of the calling thread, one frame per entry, innermost first.
std::string CallStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int k = 0; k < n; ++k) {
    if (k > 0) out += " < ";
    out += names != nullptr ? names[k] : "?";
  }
  std::free(names);
  return out;
}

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

}  // namespace

void SetDaemonHooks(DaemonHooks h) {
  hooks.migrate = h.migrate ? std::move(h.migrate) : DefaultMigrate;
  hooks.pause = h.pause ? std::move(h.pause) : DefaultPause;
}

bool check_running() {
  auto db = OpenQueue();
  bool running = false;
  bool claimed = false;
  auto st = db->Update([&](bolt::Tx& tx) -> Result<void> {
    auto proc = tx.CreateBucketIfNotExists(kvr_proc);
    if (!proc) logger::PanicMessage("Cannot create/open proc bucket");
    if (auto pid = (*proc)->Get("pid")) {
      const DaemonCheck check = check_pid_record(*pid);
      if (check.running()) {
        if (check.verdict == DaemonCheck::kUnknown) {
          logger::Info("PID %d found in DB is taken for the running daemon: %s", DecodePid(*pid), check.why);
        }
        running = true;
        return {};
      }
      // A daemon that died (killed, or ended by a fatal error) leaves its
      // record behind; honouring it would block the queue for good.
      logger::Info("PID %d found in DB but %s - assuming the daemon died, taking over", DecodePid(*pid),
                   check.why);
    } else {
      logger::Trace("PID not found in DB - assuming the daemon is not running");
    }
    PutOrDie(**proc, "pid", EncodePid(static_cast<std::uint64_t>(::getpid())));
    claimed = true;
    return {};
  });
  if (!st) QueueFailed(st.error());
  (void)db->Close();
  if (claimed) set_pid_claimed(true);
  return running;
}

void delete_pid() {
  {
    auto db = OpenQueue();
    (void)db->Update([&](bolt::Tx& tx) -> Result<void> {
      auto proc = tx.CreateBucketIfNotExists(kvr_proc);
      if (!proc) logger::PanicMessage("Cannot create/open proc bucket");
      return (*proc)->Delete("pid");
    });
    (void)db->Close();
  }
  set_pid_claimed(false);
}

void clearHungUsers() {
  auto db = OpenQueue();
  (void)db->Update([&](bolt::Tx& tx) -> Result<void> {
    bolt::Bucket* queue = tx.GetBucket(kvr_queue);
    if (queue == nullptr) logger::PanicMessage(kNoQueueBucket);
    bolt::Bucket* retry = tx.GetBucket(kvr_retry);
    for (const auto& [user, status] : Users(*queue)) {
      const std::uint16_t count = RetryOf(retry, user);
      logger::Trace("Checking hung status fo user: %s, state: %s, retry: %d", user, status, count);
      if (status != "inprogress") continue;
      logger::Trace("Found hung user: %s on %d retries", user, count);
      if (count > kMaxRetries - 1) {
        logger::Trace("User: %s hung on max retries. Will set to failed", user);
      } else {
        logger::Trace("User: %s hung on retry %d. Will set to failed and increase retries", user, count);
        if (retry == nullptr) {
          auto created = tx.CreateBucketIfNotExists(kvr_retry);
          if (created) retry = *created;
        }
        if (retry != nullptr) (void)retry->Put(user, EncodeRetry(static_cast<std::uint16_t>(count + 1)));
      }
      (void)queue->Put(user, "failed");
    }
    return {};
  });
  (void)db->Close();
}

void onepass(bool& pending_users_exist, const config::Configuration& config) {
  auto db = OpenQueue();
  (void)db->Update([&](bolt::Tx& tx) -> Result<void> {
    bolt::Bucket* queue = tx.GetBucket(kvr_queue);
    if (queue == nullptr) logger::PanicMessage(kNoQueueBucket);
    bolt::Bucket* passwords = tx.GetBucket(kvr_pass);
    bolt::Bucket* retry = tx.GetBucket(kvr_retry);
    for (const auto& [user, status] : Users(*queue)) {
      logger::Trace("Jobcount is: %d", jobcount.load());
      if (jobcount.load() >= kMaxJobs) {
        if (status == "new" || (status == "failed" && RetryOf(retry, user) < kMaxRetries)) {
          pending_users_exist = true;
        }
        continue;
      }
      std::uint16_t count = RetryOf(retry, user);
      logger::Trace("User: %s, state: %s, retry: %d", user, status, count);
      if (status != "new" && status != "failed") continue;
      if (status == "failed") {
        if (count >= kMaxRetries) {
          logger::Info("User: %s has reached max retries. No longer trying", user);
          continue;
        }
        ++count;
        logger::Trace("User: %s failed migration: %d times. Will retry", user, count);
        if (retry != nullptr) (void)retry->Put(user, EncodeRetry(count));
      }
      std::optional<std::string> pass = passwords != nullptr ? passwords->Get(user) : std::nullopt;
      if (!pass) {
        logger::PanicMessage("Internal error: user: " + user +
                             " does not have a password in the password bucket");
      }
      (void)queue->Put(user, "inprogress");
      wg.Add(1);
      jobcount.fetch_add(1);
      {
        std::lock_guard lock(threads_mu);
        threads.emplace_back(runjob, user, std::move(*pass), std::cref(config));
      }
      pending_users_exist = true;
    }
    return {};
  });
  (void)db->Close();
}

void runjob(const std::string& user, const std::string& pass, const config::Configuration& config) {
  bool failed = false;
  std::string what, stack;
  try {
    hooks.migrate(config, user, pass);
  } catch (const std::exception& e) {
    failed = true;
    what = e.what();
    stack = CallStack();
  } catch (...) {
    failed = true;
    what = "unknown failure";
    stack = CallStack();
  }

  {
    auto db = OpenQueue();
    auto st = db->Update([&](bolt::Tx& tx) -> Result<void> {
      bolt::Bucket* queue = tx.GetBucket(kvr_queue);
      if (queue == nullptr) return Fail(std::string(kNoQueueBucket));
      if (failed) {
        if (auto put = queue->Put(user, "failed"); !put) return put;
        logger::Trace("Error migrating user \"%s\": %s; %s", user, what, stack);
      } else {
        if (auto put = queue->Put(user, "migrated"); !put) return put;
        logger::Trace("Migration complete for user \"%s\"", user);
      }
      return {};
    });
    if (!st) QueueFailed(st.error());
    (void)db->Close();
  }
  // The slot is freed only once the outcome is in the file.
  wg.Done();
  jobcount.fetch_sub(1);
}

void wait_jobs() {
  wg.Wait();
  std::vector<std::thread> done;
  {
    std::lock_guard lock(threads_mu);
    done.swap(threads);
  }
  for (std::thread& t : done) t.join();
}

void Queuerun(const config::Configuration& config) {
  jobcount.store(0);
  if (check_running()) {
    logger::Trace("Daemon is already running. Exiting");
    return;
  }
  logger::Trace("Daemon is not running. Will proceed");
  try {
    clearHungUsers();
    bool pending_users_exist = true;
    while (pending_users_exist) {
      pending_users_exist = false;
      onepass(pending_users_exist, config);
      if (pending_users_exist) {
        logger::Trace("Waiting for another run");
        hooks.pause();
      }
    }
    logger::Trace("No more pending users; waiting for jobs to complete");
    wait_jobs();
  } catch (...) {
    // The jobs already started still write their outcome; only then is the
    // record released and the failure passed on.
    wait_jobs();
    delete_pid();
    throw;
  }
  delete_pid();
}

}  // namespace kvr::runner
