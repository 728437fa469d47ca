// Signal handling that the rest of the program needs around its I/O.
#pragma once

#include <signal.h>

#include <cstdint>

#include "common/error.h"

namespace kvr::platform {

// Blocks SIGPIPE on the calling thread for its lifetime and swallows a
// SIGPIPE that arose meanwhile, so that writing to a socket whose peer has
// gone is an error value rather than the end of the process. For libraries
// (OpenSSL) that write with write() and cannot pass MSG_NOSIGNAL.
class SigpipeBlock {
 public:
  SigpipeBlock();
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t set_, old_;
  bool was_pending_ = false;
};

// From now on SIGTERM does not end the process: it sets the flag that
// StopRequested reads (the queue daemon then finishes what it runs and
// ends). Safe to call more than once.
void CatchStopSignal();
// Whether SIGTERM arrived since CatchStopSignal (or RequestStop was called).
bool StopRequested();
// Sends SIGTERM to process `pid`; the error names the system's reason.
Result<void> SendStopSignal(std::uint64_t pid);
// Sets the same flag without a signal (tests).
void RequestStop(bool requested = true);

}  // namespace kvr::platform
