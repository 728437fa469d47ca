// Bounded waiting for the tests: whatever a test waits for (another thread,
// a child process, a line in a log) has a deadline, so that a hang ends in
// a failure that says what was awaited instead of blocking the suite. The
// bounds guard against hangs and assert nothing about speed: they are far
// above what a healthy run takes, also under the sanitizers.
//
// Needs no test framework: the caller reports a missed deadline, e.g.
//   ASSERT_TRUE(WaitUntil([&] { return Done(); }, Deadline())) << "what did not happen";
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>

namespace kvr::test {

using WaitClock = std::chrono::steady_clock;

// The bound of a wait for another thread or process of the test.
inline constexpr std::chrono::seconds kWaitBound{60};

// The moment `bound` from now.
WaitClock::time_point Deadline(WaitClock::duration bound = kWaitBound);

// Calls `done` until it returns true or `deadline` has passed, sleeping
// `poll` between two calls; `done` is called at least once, and once more
// when the deadline has passed. Returns whether `done` returned true.
bool WaitUntil(const std::function<bool()>& done, WaitClock::time_point deadline,
               std::chrono::milliseconds poll = std::chrono::milliseconds(1));

// Reaps the child process `pid` once it has ended: its wait status
// (waitpid's), or -1 when `pid` is no child of this process (any more).
// nullopt when it still runs at `deadline`: it is left running, for the
// caller to end.
std::optional<int> AwaitExit(pid_t pid, WaitClock::time_point deadline);

// Ends the child process `pid` with SIGKILL, which it cannot ignore, and
// reaps it; returns its wait status (-1 when it is no child of this
// process).
int KillAndReap(pid_t pid);

}  // namespace kvr::test
