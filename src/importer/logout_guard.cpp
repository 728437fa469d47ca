#include "importer/logout_guard.h"

#include <future>
#include <system_error>

#include "imap/client.h"

namespace kvr::importer {
namespace {

void LogOut(Endpoint* s) {
  if (s->client && s->client->client().state() != imap::State::kLogout) {
    (void)s->client->client().Logout();
  }
}

}  // namespace

LogoutGuard::~LogoutGuard() {
  if (together_ && servers_.size() > 1) {
    try {
      std::vector<std::future<void>> others;
      for (std::size_t k = 1; k < servers_.size(); ++k) {
        others.push_back(std::async(std::launch::async, LogOut, servers_[k]));
      }
      LogOut(servers_.front());
      for (auto& f : others) f.wait();
      return;
    } catch (const std::system_error&) {
      // No thread to spare: the rest one after the other below (a server
      // already logged out is passed over).
    }
  }
  for (Endpoint* s : servers_) LogOut(s);
}

}  // namespace kvr::importer
