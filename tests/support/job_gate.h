// A gate that holds threads until the test lets them go: in the daemon
// tests, a migration hook calls Hold to keep its job running while the test
// looks at the queue, and the test (often from the pause hook) calls Open.
//
// Holding is bounded (kWaitBound by default): a thread still held when the
// bound has passed records a test failure saying so and goes on, so that a
// gate the test never opens ends the test in a failure instead of a hang.
//
// Thread-safe: any thread may call Hold, Open and IsOpen at any time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/wait.h"

namespace kvr::test {

class JobGate {
 public:
  explicit JobGate(WaitClock::duration bound = kWaitBound) : bound_(bound) {}
  JobGate(const JobGate&) = delete;
  JobGate& operator=(const JobGate&) = delete;

  // Blocks the calling thread until the gate is open, at most the bound
  // from this call. Returns true once open; false (with a test failure
  // recorded) when the bound passed first.
  bool Hold();

  // Lets every held thread go and every later Hold pass at once. Opening
  // an open gate does nothing.
  void Open();

  bool IsOpen() const;

 private:
  const WaitClock::duration bound_;
  mutable std::mutex mu_;
  std::condition_variable opened_;
  bool open_ = false;  // guarded by mu_
};

}  // namespace kvr::test
