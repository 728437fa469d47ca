/*
 * Polls a condition against a steady-clock deadline and reaps child processes on top of that, so a
 * child that hangs cannot hold up its caller; KillAndReap then ends one that AwaitExit left
 * running.
 */
#include "support/wait.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

namespace kvr::test {

WaitClock::time_point Deadline(WaitClock::duration bound) { return WaitClock::now() + bound; }

bool WaitUntil(const std::function<bool()>& done, WaitClock::time_point deadline,
               std::chrono::milliseconds poll) {
  for (;;) {
    // The clock is read before `done`: a `done` that turns true while
    // the deadline passes still counts.
    const bool last = WaitClock::now() >= deadline;
    if (done()) return true;
    if (last) return false;
    std::this_thread::sleep_for(poll);
  }
}

std::optional<int> AwaitExit(pid_t pid, WaitClock::time_point deadline) {
  int status = 0;
  bool gone = false;
  const bool ended = WaitUntil(
      [&] {
        // WNOHANG yields 0 while the child runs, so polling goes on; an error other than EINTR
        // ends it as -1.
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        while (r < 0 && errno == EINTR) r = ::waitpid(pid, &status, WNOHANG);
        gone = r < 0;
        return r == pid || gone;
      },
      deadline, std::chrono::milliseconds(2));
  if (!ended) return std::nullopt;
  return gone ? -1 : status;
}

int KillAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  // Waits without a deadline, and leaves no zombie behind.
  pid_t r = ::waitpid(pid, &status, 0);
  while (r < 0 && errno == EINTR) r = ::waitpid(pid, &status, 0);
  return r == pid ? status : -1;
}

}  // namespace kvr::test
