// Signal handling that the rest of the program needs around its I/O.
#pragma once

#include <signal.h>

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

}  // namespace kvr::platform
