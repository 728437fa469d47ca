// The queueing command's store operation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runner/queue_state.h"

namespace kvr::runner {

// Records `username` in the queue of `working_dir` with `password` in one
// transaction of the queue file and returns need_to_start: true when no
// running daemon holds the "pid" record (none is there, or it names a
// process that is not a kvr daemon of this working directory, see
// runner/pid_record.h), so the caller must start one. `continuous` is the
// --continuous switch: queueing a user again reruns its migration.
//   - A new user gets status "new", the password and retry count 0.
//   - A queued user keeps status and count, except that with `continuous`
//     set and a status other than "inprogress" it becomes "new" with count 0.
//     A "failed" user whose retries are spent (kMaxRetries) becomes "new"
//     with count 0 as well.
//   - A differing password replaces the stored one when the status (as read,
//     before the rerun above) is "new" or "failed", or when `continuous` is
//     set and the status is not "inprogress".
// Internal errors (logger::Panic; the transaction is rolled back and
// logger::Failure propagates): a bucket cannot be created, a stored status
// is not valid, a queued user has no password. Fatal (QueueFailed, exit 1):
// the file cannot be opened or is damaged, a write or the commit fails.
bool EnqueueUser(std::string_view working_dir, std::string_view username, std::string_view password,
                 bool continuous);

// What a queue command did with the users it named.
struct QueueEdit {
  std::vector<std::string> done;     // changed as asked
  std::vector<std::string> unknown;  // not in the queue
  std::vector<std::string> running;  // "inprogress": left as they are
};

// Sets `users` back to "new" with retry count 0, in one transaction of the
// queue file (its lock taken as queueing takes it). A user being migrated
// is left alone. Failures as EnqueueUser's.
QueueEdit RequeueUsers(std::string_view working_dir, const std::vector<std::string>& users);
// Deletes the records of `users` (status, password, retry count); a user
// being migrated is left alone.
QueueEdit RemoveUsers(std::string_view working_dir, const std::vector<std::string>& users);
// Empties the stored password of every "migrated" user; returns them. A
// user queued again later needs its password again.
std::vector<std::string> ForgetPasswords(std::string_view working_dir);

}  // namespace kvr::runner
