/*
 * Adds, resets and deletes users' records in the queue file of a working directory, and empties
 * the passwords of migrated users. Each public function takes the file through OpenQueue, reads
 * and writes inside one Update transaction, closes the file and returns what that transaction
 * found or changed. Because a status check and the writes that depend on it share a transaction,
 * no daemon can move a user to "inprogress" in between. A store error ends the process through
 * Fail, while a broken record met by EnqueueUser panics.
 */
#include "runner/queue.h"

#include <functional>
#include <optional>
#include <string>

#include "common/text.h"
#include "logger/logger.h"
#include "runner/daemon.h"
#include "runner/pid_record.h"

namespace kvr::runner {

namespace {

// The reference belongs to `tx` and must not be kept past it. An absent bucket is created, so a
// new queue file works too.
bolt::Bucket& BucketOrPanic(bolt::Tx& tx, std::string_view name, const char* message) {
  auto b = tx.CreateBucketIfNotExists(name);
  if (!b) logger::PanicMessage(message);
  return **b;
}

}  // namespace

bool EnqueueUser(std::string_view working_dir, std::string_view username, std::string_view password,
                 bool continuous) {
  const std::string user(username);
  logger::Trace("Queuing user: %s", common::Printable(user));
  auto db = OpenQueue(working_dir);
  bool need_to_start = false;

  auto st = db->Update([&](bolt::Tx& tx) -> Result<void> {
    bolt::Bucket& queue = BucketOrPanic(tx, kQueueBucket, "Cannot create/open queue bucket");
    bolt::Bucket& pass = BucketOrPanic(tx, kPassBucket, "Cannot create/open pass bucket");
    bolt::Bucket& retry = BucketOrPanic(tx, kRetryBucket, "Cannot create/open retry bucket");

    std::optional<std::string> status = queue.Get(username);
    if (!status) {
      logger::Trace("User: %s has not yet been added", common::Printable(user));
      db.PutOrDie(queue, username, "new");
      db.PutOrDie(pass, username, password);
      db.PutOrDie(retry, username, EncodeRetry(0));
    } else {
      if (!IsValidStatus(*status)) {
        logger::PanicMessage("User: " + common::Printable(user) +
                             " has an invalid status in the DB: " + *status);
      }
      logger::Trace("User: %s in the queue, status is: %s", common::Printable(user), *status);
      std::optional<std::string> stored = pass.Get(username);
      if (!stored) {
        logger::PanicMessage("User: " + common::Printable(user) +
                             " exists in the queue but it does not have a password");
      }
      logger::Trace("For username: %s got password", common::Printable(user));

      // Both rules look at the status as it was read, before the rerun.
      const bool rerun = continuous && *status != "inprogress";
      // A user the daemon no longer tries (its retries spent, or its login
      // refused) is started anew when queued again.
      const bool spent = *status == "failed" && DecodeRetry(retry.Get(username).value_or("")) >= kMaxRetries;
      // Both branches write the same two records; they differ below, where `rerun` also admits a
      // new password for a "migrated" user. Without `continuous`, a "migrated" user keeps status
      // and count, as does a "failed" one with retries left.
      if (rerun) {
        logger::Trace("Continuous migration - will force rerun, set retries to 0");
        db.PutOrDie(queue, username, "new");
        db.PutOrDie(retry, username, EncodeRetry(0));
      } else if (spent) {
        logger::Trace("User: %s failed on its last retry - will start anew, set retries to 0",
                      common::Printable(user));
        db.PutOrDie(queue, username, "new");
        db.PutOrDie(retry, username, EncodeRetry(0));
      }
      // `*status` is still the value read at the start, not the "new" just written. So a
      // "migrated" user queued with a different password has it replaced with `continuous` and
      // keeps the old one without; an "inprogress" user keeps the stored one either way.
      if (password != *stored && (rerun || *status == "new" || *status == "failed")) {
        logger::Trace("Password does not match with the one stored, will update");
        db.PutOrDie(pass, username, password);
      }
    }

    bolt::Bucket& proc = BucketOrPanic(tx, kProcBucket, "Cannot create/open proc bucket");
    // A record left by a daemon that died would otherwise keep the queue
    // from ever being worked on; the new daemon takes such a record over.
    need_to_start = true;
    // An unknown verdict counts as running, so a process that cannot be looked at stops a second
    // daemon from being started; only a stale record leaves `need_to_start` true.
    if (auto pid = proc.Get("pid")) {
      const DaemonCheck check = CheckPidRecord(*pid, working_dir);
      if (check.running()) {
        need_to_start = false;
        if (check.verdict == DaemonCheck::kUnknown) {
          logger::Info("PID %d found in DB is taken for the running daemon: %s", DecodePid(*pid), check.why);
        }
      } else if (pid->size() == 8) {
        logger::Info("PID %d found in DB but %s - a new daemon will be started", DecodePid(*pid), check.why);
      } else {
        // A record of the wrong length has no number to show.
        logger::Info("PID record found in DB but %s - a new daemon will be started", check.why);
      }
    }
    if (need_to_start) logger::Trace("Daemon not running - will start");
    return {};
  });
  // Fail does not return, so the caller gets a result only after both commit and close have
  // succeeded.
  if (!st) db.Fail(st.error());
  if (auto closed = db->Close(); !closed) db.Fail(closed.error());
  return need_to_start;
}

namespace {

// Runs `edit` on each of `users` that the queue holds and is not being
// migrated, in one transaction.
QueueEdit EditUsers(std::string_view working_dir, const std::vector<std::string>& users,
                    const std::function<void(const QueueFile&, bolt::Tx&, const std::string&)>& edit) {
  QueueEdit out;
  auto db = OpenQueue(working_dir);
  auto st = db->Update([&](bolt::Tx& tx) -> Result<void> {
    out = QueueEdit{};
    bolt::Bucket* queue = tx.GetBucket(kQueueBucket);
    for (const std::string& user : users) {
      // Read anew for each user within the transaction, so a name given twice to RemoveUsers ends
      // in `done` and then in `unknown`. Without a queue bucket every name is unknown.
      std::optional<std::string> status = queue != nullptr ? queue->Get(user) : std::nullopt;
      if (!status) {
        out.unknown.push_back(user);
      } else if (*status == "inprogress") {
        out.running.push_back(user);
      } else {
        // Any status but "inprogress" gets here, even one that IsValidStatus refuses, so
        // requeueing or removing a user also clears a status on which EnqueueUser panics.
        edit(db, tx, user);
        out.done.push_back(user);
      }
    }
    return {};
  });
  if (!st) db.Fail(st.error());
  if (auto closed = db->Close(); !closed) db.Fail(closed.error());
  return out;
}

}  // namespace

QueueEdit RequeueUsers(std::string_view working_dir, const std::vector<std::string>& users) {
  return EditUsers(working_dir, users, [](const QueueFile& db, bolt::Tx& tx, const std::string& user) {
    db.PutOrDie(BucketOrPanic(tx, kQueueBucket, "Cannot create/open queue bucket"), user, "new");
    db.PutOrDie(BucketOrPanic(tx, kRetryBucket, "Cannot create/open retry bucket"), user, EncodeRetry(0));
  });
}

QueueEdit RemoveUsers(std::string_view working_dir, const std::vector<std::string>& users) {
  return EditUsers(working_dir, users, [](const QueueFile& db, bolt::Tx& tx, const std::string& user) {
    // All three records go in the same transaction: a status left without its password would make
    // EnqueueUser panic on that user. A missing bucket is skipped, not created.
    for (std::string_view name : {kQueueBucket, kPassBucket, kRetryBucket}) {
      if (bolt::Bucket* b = tx.GetBucket(name)) {
        if (auto gone = b->Delete(user); !gone) db.Fail(gone.error());
      }
    }
  });
}

std::vector<std::string> ForgetPasswords(std::string_view working_dir) {
  std::vector<std::string> forgotten;
  auto db = OpenQueue(working_dir);
  auto st = db->Update([&](bolt::Tx& tx) -> Result<void> {
    forgotten.clear();
    bolt::Bucket* queue = tx.GetBucket(kQueueBucket);
    bolt::Bucket* pass = tx.GetBucket(kPassBucket);
    if (queue == nullptr || pass == nullptr) return {};
    // The names are copied out first because a bolt bucket must not be changed while ForEach walks
    // it.
    std::vector<std::string> migrated;
    (void)queue->ForEach([&](std::string_view user, std::string_view status, bool) -> Result<void> {
      if (status == "migrated") migrated.emplace_back(user);
      return {};
    });
    for (const std::string& user : migrated) {
      std::optional<std::string> stored = pass->Get(user);
      if (!stored || stored->empty()) continue;
      // Overwritten, not deleted: EnqueueUser panics when a queued user has no password record.
      db.PutOrDie(*pass, user, "");
      forgotten.push_back(user);
    }
    return {};
  });
  if (!st) db.Fail(st.error());
  if (auto closed = db->Close(); !closed) db.Fail(closed.error());
  return forgotten;
}

}  // namespace kvr::runner
