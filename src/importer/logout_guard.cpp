/*
 * Walks the borrowed endpoints at scope exit, discarding LOGOUT results, as an exception may be
 * unwinding.
 */
#include "importer/logout_guard.h"

#include "imap/client.h"

namespace kvr::importer {

LogoutGuard::~LogoutGuard() {
  for (Endpoint* s : servers_) {
    // The client is null if the scope ended before this endpoint connected.
    if (!s->client || s->client->client().state() == imap::State::kLogout) continue;
    imap::Client& client = s->client->client();
    if (together_) {
      (void)client.LogoutWithoutWaiting();
    } else {
      (void)client.Logout();
    }
  }
}

}  // namespace kvr::importer
