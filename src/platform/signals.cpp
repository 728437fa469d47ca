/*
 * Keeps two signals from ending the process: SigpipeBlock masks SIGPIPE on one thread while it is
 * in scope, and SIGTERM becomes a flag that the program polls through StopRequested.
 */
#include "platform/signals.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include <pthread.h>

#include <ctime>

namespace kvr::platform {

SigpipeBlock::SigpipeBlock() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE already pending at this point is not ours, so the destructor leaves it alone.
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &set_, &old_);
}

SigpipeBlock::~SigpipeBlock() {
  if (!was_pending_) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      timespec zero{0, 0};
      // Must come before the old mask returns, which could deliver the signal; the zero timeout
      // keeps it from blocking.
      sigtimedwait(&set_, nullptr, &zero);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

namespace {

// Written by the signal handler: a lock-free atomic is safe there.
std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnStopSignal(int) { stop_requested.store(true); }

}  // namespace

void CatchStopSignal() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
}

bool StopRequested() { return stop_requested.load(); }

Result<void> SendStopSignal(std::uint64_t pid) {
  // kill() takes 0 and negative numbers as process groups, so values that pid_t could turn into
  // one are refused.
  if (pid == 0 || pid > static_cast<std::uint64_t>(INT_MAX)) return Fail("no such process");
  if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) return Fail(std::strerror(errno));
  return {};
}

void RequestStop(bool requested) { stop_requested.store(requested); }

}  // namespace kvr::platform
