/*
 * Lets threads wait on a flag, open_, that goes from false to true once and is never reset. Hold
 * waits for it up to the bound, and Open sets it under the mutex before waking all waiters.
 */
#include "support/job_gate.h"

#include <gtest/gtest.h>

namespace kvr::test {

bool JobGate::Hold() {
  std::unique_lock lock(mu_);
  if (opened_.wait_until(lock, Deadline(bound_), [this] { return open_; })) return true;
  ADD_FAILURE() << "a thread was held at the gate for " << std::chrono::duration<double>(bound_).count()
                << " s and the test never opened it; letting it go";
  return false;
}

void JobGate::Open() {
  {
    std::lock_guard lock(mu_);
    open_ = true;
  }
  opened_.notify_all();
}

bool JobGate::IsOpen() const {
  std::lock_guard lock(mu_);
  return open_;
}

}  // namespace kvr::test
