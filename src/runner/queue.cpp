#include "runner/queue.h"

#include <string>

#include "common/text.h"
#include "logger/logger.h"
#include "runner/daemon.h"
#include "runner/pid_record.h"

namespace kvr::runner {

namespace {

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
      if (password != *stored && (rerun || *status == "new" || *status == "failed")) {
        logger::Trace("Password does not match with the one stored, will update");
        db.PutOrDie(pass, username, password);
      }
    }

    bolt::Bucket& proc = BucketOrPanic(tx, kProcBucket, "Cannot create/open proc bucket");
    // A record left by a daemon that died would otherwise keep the queue
    // from ever being worked on; the new daemon takes such a record over.
    need_to_start = true;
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
  if (!st) db.Fail(st.error());
  if (auto closed = db->Close(); !closed) db.Fail(closed.error());
  return need_to_start;
}

}  // namespace kvr::runner
