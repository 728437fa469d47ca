// Logs IMAP connections out when a scope ends, however it ends (a return,
// a Panic's exception). Used by the migration run, dump and load.
#pragma once

#include <initializer_list>
#include <vector>

#include "importer/session.h"

namespace kvr::importer {

class LogoutGuard {
 public:
  // Logs out each of `servers` in the given order when the guard dies:
  // those with a client that is not already logged out. With `together`
  // the LOGOUTs go out one behind the other and each connection is closed
  // without waiting for the answer, so a slow link costs no round trip;
  // else each LOGOUT's answer is waited for. The servers are borrowed and
  // must outlive the guard; their clients may be made after it.
  explicit LogoutGuard(std::initializer_list<Endpoint*> servers, bool together = false)
      : servers_(servers), together_(together) {}
  ~LogoutGuard();
  LogoutGuard(const LogoutGuard&) = delete;
  LogoutGuard& operator=(const LogoutGuard&) = delete;

 private:
  std::vector<Endpoint*> servers_;
  bool together_;
};

}  // namespace kvr::importer
