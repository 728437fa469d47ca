// The server around the sessions: its listeners, the acceptor thread that
// serves each connection by a Session on a thread of its own, stopping, and
// the inspection and set-up calls of tests.
#include "support/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "support/server_impl.h"
#include "support/session.h"

namespace kvr::testserver {
namespace {

// Opens a listening IPv4 socket and reports its port in `bound`. With port 0 the system picks a
// free one, which is why the port is read back by getsockname.
Result<int> Listen(const std::string& addr, std::uint16_t port, std::uint16_t& bound, int rcvbuf) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) return kvr::Fail("bad listen address " + addr);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kvr::Fail(std::string("socket: ") + std::strerror(errno));
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Accepted connections inherit a fixed receive buffer (no autotuning).
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 128) != 0) {
    // Taken before close, which may change errno.
    std::string e = std::strerror(errno);
    close(fd);
    return kvr::Fail("cannot listen on " + addr + ":" + std::to_string(port) + ": " + e);
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  bound = ntohs(sa.sin_port);
  return fd;
}

}  // namespace

// Waits for both listeners and the wake pipe at once. A listener that is not in use stays at -1,
// which poll skips, so the array keeps its fixed places and k == 2 means TLS.
void Server::Impl::AcceptLoop() {
  while (true) {
    pollfd p[3] = {{wake[0], POLLIN, 0}, {listen_fd, POLLIN, 0}, {tls_listen_fd, POLLIN, 0}};
    int n = poll(p, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    // The wake pipe is looked at first: once Stop has written to it, connections still pending are
    // not accepted.
    if (n < 0 || (p[0].revents & POLLIN)) return;
    for (int k = 1; k <= 2; ++k) {
      if (!(p[k].revents & POLLIN)) continue;
      int fd = accept4(p[k].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int on = 1;
      // Small responses go out at once instead of waiting for earlier data to be acknowledged.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      int id;
      {
        std::lock_guard lock(mu);
        if (stopping) {
          close(fd);
          continue;
        }
        // Counted and registered before the thread starts, so Stop waits even for a session that
        // has not run yet. Both listeners share one sequence of ids, starting at 1.
        id = static_cast<int>(++connections);
        session_fds.insert(fd);
        ++active;
      }
      bool tls = k == 2;
      std::thread([this, fd, id, tls] {
        {
          // The inner block destroys the Session, and with it its SSL object, before the socket is
          // closed and before active drops; after that the Impl it refers to may go away.
          Session session(*this, fd, id, tls);
          session.Run();
        }
        // The thread's OpenSSL state (its random generators) would only go
        // at thread exit, which a detached thread may not reach before the
        // process ends once Stop has returned: released here, before Stop
        // can see this session as done.
        OPENSSL_thread_stop();
        std::lock_guard lock(mu);
        // Erased and closed under one lock: the system may reuse the number at once, and Stop must
        // not shut down a descriptor that now belongs to something else.
        session_fds.erase(fd);
        close(fd);
        // Notified with mu still held, so Stop cannot return from its wait while this call is
        // using idle.
        if (--active == 0) idle.notify_all();
      }).detach();
    }
  }
}

// An early return destroys srv, whose destructor calls Stop. That works on a half-started server:
// there is no acceptor to join, active is 0 and only descriptors that were opened are closed.
Result<std::unique_ptr<Server>> Server::Start(Options options) {
  signal(SIGPIPE, SIG_IGN);  // a client that vanishes must not end the server
  std::unique_ptr<Server> srv(new Server());
  srv->impl_ = std::make_unique<Impl>(std::move(options));
  Impl& im = *srv->impl_;
  im.fault_seen.assign(im.opt.faults.size(), 0);
  if (!im.opt.cert_file.empty()) {
    im.ssl_ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(im.ssl_ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(im.ssl_ctx, im.opt.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(im.ssl_ctx, im.opt.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      // Empties this thread's OpenSSL error queue, so a later call does not report this failure as
      // its own.
      ERR_clear_error();
      return kvr::Fail("cannot load certificate " + im.opt.cert_file + " / key " + im.opt.key_file);
    }
  } else if (im.opt.implicit_tls) {
    return kvr::Fail("implicit TLS needs a certificate and key");
  }
  if (!im.opt.transcript_file.empty()) {
    im.transcript_out.open(im.opt.transcript_file, std::ios::binary | std::ios::app);
    if (!im.transcript_out) return kvr::Fail("cannot open transcript " + im.opt.transcript_file);
  }
  if (pipe2(im.wake, O_CLOEXEC) != 0) return kvr::Fail("pipe failed");
  if (im.opt.plain) {
    auto fd = Listen(im.opt.listen, im.opt.port, srv->port_, im.opt.rcvbuf);
    if (!fd) return std::unexpected(fd.error());
    im.listen_fd = *fd;
  }
  if (im.opt.implicit_tls) {
    auto fd = Listen(im.opt.listen, im.opt.tls_port, srv->tls_port_, im.opt.rcvbuf);
    if (!fd) return std::unexpected(fd.error());
    im.tls_listen_fd = *fd;
  }
  // Started last, because the acceptor reads the descriptors without a lock. The reference stays
  // valid when srv is returned, since the Impl has its own heap allocation.
  im.acceptor = std::thread([&im] { im.AcceptLoop(); });
  return srv;
}

// Joins the acceptor first, so no session can be added, then ends the running ones and waits for
// them. A second call, such as the destructor's after an explicit Stop, finds nothing left to do.
// The Impl is kept, so transcript and mailboxes can still be inspected afterwards.
void Server::Stop() {
  if (!impl_) return;
  Impl& im = *impl_;
  if (im.acceptor.joinable()) {
    char c = 1;
    (void)!write(im.wake[1], &c, 1);
    im.acceptor.join();
  }
  std::unique_lock lock(im.mu);
  im.stopping = true;
  im.stop_cv.notify_all();
  // shutdown wakes a thread blocked on its socket but leaves the descriptor open; closing it is up
  // to the session's thread.
  for (int fd : im.session_fds) shutdown(fd, SHUT_RDWR);
  // The wait releases mu, which each session needs to sign off.
  im.idle.wait(lock, [&] { return im.active == 0; });
  lock.unlock();
  for (int* fd : {&im.listen_fd, &im.tls_listen_fd, &im.wake[0], &im.wake[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

Server::~Server() { Stop(); }

std::string Server::Transcript() const {
  // The transcript has a mutex of its own, so reading it does not wait for work on the mailboxes.
  std::lock_guard lock(impl_->transcript_mu);
  return impl_->transcript;
}

std::size_t Server::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

std::vector<StoredFolder> Server::Folders(const std::string& user) const {
  std::lock_guard lock(impl_->mu);
  std::vector<StoredFolder> out;
  for (auto& f : impl_->store.AccountFor(user).folders) {
    out.push_back(StoredFolder{f->def.name, f->fuid, f->fuserid, f->def.ftype});
  }
  return out;
}

std::vector<StoredMessage> Server::Messages(const std::string& user, const std::string& folder) const {
  std::lock_guard lock(impl_->mu);
  std::vector<StoredMessage> out;
  Fold* f = impl_->store.AccountFor(user).Find(folder);
  if (!f) return out;
  for (const Msg& m : f->msgs) {
    // The message bytes are copied out under the lock, so the result is a snapshot that later
    // changes do not touch.
    out.push_back(
        StoredMessage{m.uid, *m.data, std::vector<std::string>(m.flags.begin(), m.flags.end()), m.idate});
  }
  return out;
}

Result<std::uint32_t> Server::AddMessage(const std::string& user, const MessageSpec& message) {
  std::lock_guard lock(impl_->mu);
  return impl_->store.AppendLocked(impl_->store.AccountFor(user), message);
}

Result<void> Server::RemoveMessage(const std::string& user, const std::string& folder, std::uint32_t uid) {
  std::lock_guard lock(impl_->mu);
  Fold* f = impl_->store.AccountFor(user).Find(folder);
  if (!f) return kvr::Fail("no folder " + folder);
  auto it = std::find_if(f->msgs.begin(), f->msgs.end(), [uid](const Msg& m) { return m.uid == uid; });
  if (it == f->msgs.end()) return kvr::Fail("no message " + std::to_string(uid) + " in " + folder);
  // Later messages move up by one: with UIDs 4, 7 and 9, removing 7 makes 9 the second message
  // instead of the third.
  f->msgs.erase(it);
  f->field_index.clear();  // its entries follow the message positions
  return {};
}

// Relaxed order is enough for a plain counter; the value says nothing about the state of other
// data.
std::uint64_t Server::MessagesSent() const { return impl_->messages_sent.load(std::memory_order_relaxed); }

Result<void> Server::AddFolder(const std::string& user, const FolderSpec& folder) {
  std::lock_guard lock(impl_->mu);
  Account& a = impl_->store.AccountFor(user);
  // Checked and added under the same lock, so two callers cannot both add one name.
  if (a.Find(folder.name)) return kvr::Fail("folder exists: " + folder.name);
  impl_->store.AddFolderLocked(a, folder);
  return {};
}

}  // namespace kvr::testserver
