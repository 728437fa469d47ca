// A look at the queue file that changes nothing: who is queued, in which
// status, after how many retries, and whether a daemon works on it. Made
// for `kvr --status`, which may run while the daemon does.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kvr::runner {

struct QueuedUser {
  std::string user;
  std::string status;  // as stored; normally one of kStatuses
  std::uint16_t retries = 0;
};

struct QueueSnapshot {
  bool exists = false;               // false: no queue file (nothing was queued)
  std::vector<QueuedUser> users;     // in byte order of the names
  std::optional<std::uint64_t> pid;  // the daemon's record, when there is one
  bool daemon_running = false;       // the record names a live daemon of this queue
};

// Reads QueuePath(working_dir). An absent or empty file is reported as not
// existing and is not created. The daemon opens the file for one
// transaction at a time; this waits for the file lock as the daemon's own
// operations do (a transaction's length), reads in a transaction that it
// rolls back, and closes the file again. The passwords bucket is never
// read.
// The file is opened for reading only under a shared lock, so a copy the
// caller may only read will do; `on_wait`, when set, is called each time
// the lock is held by a writer (the daemon, a queueing command).
Result<QueueSnapshot> ReadQueueSnapshot(std::string_view working_dir,
                                        const std::function<void()>& on_wait = {});

}  // namespace kvr::runner
