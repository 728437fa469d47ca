/*
 * Takes and releases flock locks by polling: both lock functions share one loop and differ only in
 * the mode they pass. The wait has no time limit and blocks the calling thread.
 */
#include "platform/file_lock.h"

#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace kvr::platform {

namespace {

Result<void> Lock(int fd, int how, const std::function<void()>& on_wait) {
  for (;;) {
    // LOCK_NB makes a held lock return at once, so that on_wait can run between attempts.
    if (::flock(fd, how | LOCK_NB) == 0) return {};
    // An interrupted attempt is repeated without a pause or a call to on_wait.
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      return Fail(std::string("flock error: ") + std::strerror(errno));
    }
    if (on_wait) on_wait();
    std::this_thread::sleep_for(kLockRetryInterval);
  }
}

}  // namespace

Result<void> LockExclusive(int fd, const std::function<void()>& on_wait) {
  return Lock(fd, LOCK_EX, on_wait);
}

Result<void> LockShared(int fd, const std::function<void()>& on_wait) { return Lock(fd, LOCK_SH, on_wait); }

Result<void> UnlockFile(int fd) {
  if (::flock(fd, LOCK_UN) != 0) {
    return Fail(std::string("funlock error: ") + std::strerror(errno));
  }
  return {};
}

}  // namespace kvr::platform
