// Advisory locks (flock) on open files: exclusive for writers, shared for
// readers.
#pragma once

#include <chrono>
#include <functional>

#include "common/error.h"

namespace kvr::platform {

// How long LockExclusive sleeps between two attempts.
inline constexpr std::chrono::milliseconds kLockRetryInterval{50};

// Takes an exclusive lock (flock) on the open file `fd`. While another open
// file description holds it - another process, or another open of the same
// file in this process - the lock is tried again every kLockRetryInterval,
// for as long as it takes. `on_wait`, when set, is called before each pause.
// Fails only when the lock cannot be taken for another reason than being
// held. The lock ends with UnlockFile or when the descriptor is closed.
Result<void> LockExclusive(int fd, const std::function<void()>& on_wait = {});

// The same with a shared lock: other shared locks may be held at once, an
// exclusive one not.
Result<void> LockShared(int fd, const std::function<void()>& on_wait = {});

// Releases a lock taken by LockExclusive or LockShared.
Result<void> UnlockFile(int fd);

}  // namespace kvr::platform
