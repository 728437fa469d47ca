#include "net/delay_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "net/sockets.h"

namespace kvr::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 256 * 1024;

void TimeStamps(int fd) {
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

bool SendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

bool RecvAll(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = recv(fd, p, n, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// Waits on the wake pipe and a listener; true when the listener is readable,
// false when woken (or on error). A timeout also returns false with
// `timed_out` set, so that callers can do periodic work.
bool WaitAccept(int wake_fd, int listen_fd, int timeout_ms, bool& timed_out) {
  timed_out = false;
  while (true) {
    pollfd p[2] = {{wake_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
    int n = poll(p, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      timed_out = true;
      return false;
    }
    if (n < 0 || (p[0].revents & POLLIN)) return false;
    return (p[1].revents & POLLIN) != 0;
  }
}

// When the bytes of `msg` arrived, on the steady clock: the kernel's
// receive time stamp (SO_TIMESTAMPNS, on the real-time clock) carried over,
// or now when there is none.
Clock::time_point ArrivalTime(msghdr& msg) {
  const Clock::time_point now = Clock::now();
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp;
    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    timespec real_now;
    clock_gettime(CLOCK_REALTIME, &real_now);
    const std::int64_t age_ns = (static_cast<std::int64_t>(real_now.tv_sec) - stamp.tv_sec) * 1000000000 +
                                (real_now.tv_nsec - stamp.tv_nsec);
    // A stamp from the future, or implausibly old (the real-time clock was
    // set), is not used.
    if (age_ns < 0 || age_ns > 1000000000) return now;
    return now - std::chrono::nanoseconds(age_ns);
  }
  return now;
}

// One chunk read from one side, due on the other side at `due`; an empty
// chunk with `eof` passes on the end of the stream.
struct Chunk {
  Clock::time_point due;
  std::string bytes;
  bool eof = false;
};

// One direction of a connection: chunks read from `from` wait in `queue`
// until due, then go to `to`, the front one from `offset` on.
struct Direction {
  int from = -1;
  int to = -1;
  std::deque<Chunk> queue;
  std::size_t queued = 0;                           // bytes in queue
  std::size_t offset = 0;                           // of the front chunk, already sent
  bool read_done = false;                           // the end of the stream (or an error) was read
  bool blocked = false;                             // the front chunk is due but `to` takes no more now
  bool failed = false;                              // `to` is gone: what is read is dropped
  bool done = false;                                // the end of the stream was passed on
  std::atomic<std::uint64_t>* delivered = nullptr;  // counts the bytes sent to `to`

  bool WantsRead(std::size_t max_queued) const { return !read_done && queued < max_queued; }

  // One read of what is there; the chunk is due `delay` after the kernel
  // received its last bytes, so that this thread's wake-up latency does not
  // add to the delay.
  void Read(std::string& buf, Clock::duration delay) {
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
      n = recvmsg(from, &msg, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    const Clock::time_point due = ArrivalTime(msg) + delay;
    if (n <= 0) {
      read_done = true;
      queue.push_back(Chunk{due, {}, true});
      return;
    }
    if (failed) return;
    queue.push_back(Chunk{due, buf.substr(0, static_cast<std::size_t>(n)), false});
    queued += static_cast<std::size_t>(n);
  }

  // Sends every chunk due by `now`, as far as `to` takes it.
  void Flush(Clock::time_point now) {
    blocked = false;
    while (!queue.empty() && queue.front().due <= now) {
      Chunk& c = queue.front();
      if (c.eof) {
        shutdown(to, SHUT_WR);
        queue.pop_front();
        done = true;
        return;
      }
      while (offset < c.bytes.size() && !failed) {
        ssize_t k = send(to, c.bytes.data() + offset, c.bytes.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          blocked = true;
          return;
        }
        if (k <= 0) {
          // The receiving side is gone: stop reading from the sending side
          // and drop what waits; the end of the stream still passes.
          failed = true;
          shutdown(from, SHUT_RD);
          break;
        }
        offset += static_cast<std::size_t>(k);
        *delivered += static_cast<std::uint64_t>(k);
      }
      queued -= c.bytes.size();
      offset = 0;
      queue.pop_front();
    }
  }

  // When the front chunk falls due (perhaps already), unless there is none
  // or `to` has to take more first.
  std::optional<Clock::time_point> NextDue() const {
    if (queue.empty() || blocked) return std::nullopt;
    return queue.front().due;
  }
};

// Lowers the thread's timer slack to the minimum, and raises it to the
// lowest real-time priority when allowed: the proxy stands for the network,
// whose delay should not grow with the load of the machine's CPUs. The
// thread only moves bytes and sleeps, so it cannot starve the programs.
void TuneThread(bool realtime) {
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  if (!realtime) return;
  sched_param param{};
  param.sched_priority = 1;
  (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

bool RealtimeAllowed() {
  bool allowed = false;
  std::thread([&allowed] {
    sched_param param{};
    param.sched_priority = 1;
    allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
  }).join();
  return allowed;
}

// Both directions of one accepted connection, served by one thread.
struct Connection {
  int client = -1;
  int target = -1;
  std::thread thread;
  std::atomic<bool> finished{false};

  ~Connection() {
    if (thread.joinable()) thread.join();
    if (client >= 0) close(client);
    if (target >= 0) close(target);
  }

  void Serve(int stop_fd, Clock::duration delay, std::size_t max_queued, bool realtime,
             std::atomic<std::uint64_t>& to_target, std::atomic<std::uint64_t>& to_client) {
    TuneThread(realtime);
    Direction up, down;
    up.from = down.to = client;
    up.to = down.from = target;
    up.delivered = &to_target;
    down.delivered = &to_client;
    std::string buf(kReadSize, '\0');
    while (!(up.done && down.done)) {
      const Clock::time_point now = Clock::now();
      std::optional<Clock::time_point> wake;
      for (const Direction* d : {&up, &down}) {
        if (auto due = d->NextDue(); due && (!wake || *due < *wake)) wake = due;
      }
      pollfd p[3] = {{stop_fd, POLLIN, 0}, {client, 0, 0}, {target, 0, 0}};
      if (up.WantsRead(max_queued)) p[1].events |= POLLIN;
      if (down.blocked) p[1].events |= POLLOUT;
      if (down.WantsRead(max_queued)) p[2].events |= POLLIN;
      if (up.blocked) p[2].events |= POLLOUT;
      // A socket with nothing to wait for is left out: its hang-up would
      // otherwise end every wait at once.
      for (pollfd& q : p) {
        if (q.events == 0) q.fd = -1;
      }
      timespec ts{};
      if (wake) {
        const auto ns = std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::nanoseconds>(*wake - now).count());
        ts.tv_sec = static_cast<time_t>(ns / 1000000000);
        ts.tv_nsec = static_cast<long>(ns % 1000000000);
      }
      int n = ppoll(p, 3, wake ? &ts : nullptr, nullptr);
      if (n < 0 && errno != EINTR) break;
      if (n > 0 && (p[0].revents & POLLIN)) break;
      if (n > 0) {
        if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) && up.WantsRead(max_queued)) up.Read(buf, delay);
        if ((p[2].revents & (POLLIN | POLLHUP | POLLERR)) && down.WantsRead(max_queued))
          down.Read(buf, delay);
      }
      const Clock::time_point after = Clock::now();
      up.Flush(after);
      down.Flush(after);
    }
    finished = true;
  }
};

}  // namespace

struct DelayProxy::Impl {
  DelayProxyOptions opt;
  int listen_fd = -1;
  int wake[2] = {-1, -1};  // written once by Stop; every thread polls its read end
  std::uint16_t port = 0;
  bool realtime = false;
  std::thread acceptor;
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::uint64_t> to_target{0};
  std::atomic<std::uint64_t> to_client{0};
  std::mutex mu;
  std::list<std::unique_ptr<Connection>> connections;  // guarded by mu
  bool stopped = false;                                // guarded by mu

  void AcceptLoop() {
    while (true) {
      bool timed_out = false;
      if (!WaitAccept(wake[0], listen_fd, 1000, timed_out)) {
        if (timed_out) {
          Reap();
          continue;
        }
        return;
      }
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted;
      NoDelay(fd);
      if (opt.client_send_buffer != 0) {
        const int size = static_cast<int>(opt.client_send_buffer);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      }
      auto target = Connect(opt.target_host, opt.target_port);
      if (!target) {
        close(fd);
        continue;
      }
      TimeStamps(fd);
      TimeStamps(*target);
      auto c = std::make_unique<Connection>();
      c->client = fd;
      c->target = *target;
      Connection* raw = c.get();
      const Clock::duration delay = opt.one_way;
      raw->thread = std::thread(
          [this, raw, delay] { raw->Serve(wake[0], delay, opt.max_queued, realtime, to_target, to_client); });
      {
        std::lock_guard lock(mu);
        connections.push_back(std::move(c));
      }
      Reap();
    }
  }

  // Joins and frees the connections that have ended.
  void Reap() {
    std::list<std::unique_ptr<Connection>> done;
    {
      std::lock_guard lock(mu);
      for (auto it = connections.begin(); it != connections.end();) {
        if ((*it)->finished.load()) {
          done.push_back(std::move(*it));
          it = connections.erase(it);
        } else {
          ++it;
        }
      }
    }
    done.clear();
  }
};

Result<std::unique_ptr<DelayProxy>> DelayProxy::Start(DelayProxyOptions options) {
  signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<DelayProxy> proxy(new DelayProxy());
  proxy->impl_ = std::make_unique<Impl>();
  Impl& im = *proxy->impl_;
  im.opt = std::move(options);
  im.realtime = im.opt.realtime && RealtimeAllowed();
  auto fd = Listen(im.opt.listen, im.opt.listen_port, im.port);
  if (!fd) return std::unexpected(fd.error());
  im.listen_fd = *fd;
  if (pipe2(im.wake, O_CLOEXEC) != 0) return Fail(Errno("pipe"));
  im.acceptor = std::thread([&im] { im.AcceptLoop(); });
  return proxy;
}

DelayProxy::~DelayProxy() { Stop(); }

std::uint16_t DelayProxy::port() const { return impl_->port; }

std::size_t DelayProxy::Connections() const { return impl_->accepted.load(); }

bool DelayProxy::Realtime() const { return impl_->realtime; }

std::uint64_t DelayProxy::BytesToTarget() const { return impl_->to_target.load(); }

std::uint64_t DelayProxy::BytesToClient() const { return impl_->to_client.load(); }

void DelayProxy::Stop() {
  if (!impl_) return;
  Impl& im = *impl_;
  if (im.acceptor.joinable()) {
    char c = 1;
    (void)!write(im.wake[1], &c, 1);
    im.acceptor.join();
  }
  std::list<std::unique_ptr<Connection>> all;
  {
    std::lock_guard lock(im.mu);
    if (im.stopped) return;
    im.stopped = true;
    all.swap(im.connections);
  }
  all.clear();  // each thread sees the wake pipe readable; joins, closes the sockets
  for (int* fd : {&im.listen_fd, &im.wake[0], &im.wake[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

// ---- echo server --------------------------------------------------------

struct EchoServer::Impl {
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::uint16_t port = 0;
  std::thread acceptor;
  std::mutex mu;
  std::vector<int> fds;              // guarded by mu
  std::vector<std::thread> threads;  // guarded by mu
  bool stopped = false;              // guarded by mu

  void AcceptLoop() {
    while (true) {
      bool timed_out = false;
      if (!WaitAccept(wake[0], listen_fd, -1, timed_out)) return;
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      NoDelay(fd);
      std::lock_guard lock(mu);
      fds.push_back(fd);
      threads.emplace_back([fd] {
        TuneThread(true);
        char buf[65536];
        while (true) {
          ssize_t n = recv(fd, buf, sizeof buf, 0);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0 || !SendAll(fd, buf, static_cast<std::size_t>(n))) break;
        }
        shutdown(fd, SHUT_RDWR);
      });
    }
  }
};

Result<std::unique_ptr<EchoServer>> EchoServer::Start() {
  signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<EchoServer> srv(new EchoServer());
  srv->impl_ = std::make_unique<Impl>();
  Impl& im = *srv->impl_;
  auto fd = Listen("127.0.0.1", 0, im.port);
  if (!fd) return std::unexpected(fd.error());
  im.listen_fd = *fd;
  if (pipe2(im.wake, O_CLOEXEC) != 0) return Fail(Errno("pipe"));
  im.acceptor = std::thread([&im] { im.AcceptLoop(); });
  return srv;
}

EchoServer::~EchoServer() { Stop(); }

std::uint16_t EchoServer::port() const { return impl_->port; }

void EchoServer::Stop() {
  if (!impl_) return;
  Impl& im = *impl_;
  if (im.acceptor.joinable()) {
    char c = 1;
    (void)!write(im.wake[1], &c, 1);
    im.acceptor.join();
  }
  std::vector<std::thread> threads;
  std::vector<int> fds;
  {
    std::lock_guard lock(im.mu);
    if (im.stopped) return;
    im.stopped = true;
    threads.swap(im.threads);
    fds.swap(im.fds);
  }
  for (int fd : fds) shutdown(fd, SHUT_RDWR);
  for (std::thread& t : threads) t.join();
  for (int fd : fds) close(fd);
  for (int* fd : {&im.listen_fd, &im.wake[0], &im.wake[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

// ---- ping-pong ----------------------------------------------------------

Result<RoundTrips> PingPong(std::uint16_t port, int samples, std::size_t size) {
  if (samples < 1 || size == 0) return Fail("PingPong needs at least one sample of at least one byte");
  auto fd = Connect("127.0.0.1", port);
  if (!fd) return std::unexpected(fd.error());
  std::string out(size, '\0'), in(size, '\0');
  std::vector<double> ms;
  for (int i = 0; i <= samples; ++i) {
    for (std::size_t k = 0; k < size; ++k) out[k] = static_cast<char>('a' + (i + k) % 26);
    const auto start = Clock::now();
    if (!SendAll(*fd, out.data(), size) || !RecvAll(*fd, in.data(), size)) {
      close(*fd);
      return Fail("ping-pong: the connection ended early");
    }
    const double t = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (in != out) {
      close(*fd);
      return Fail("ping-pong: the bytes came back changed");
    }
    if (i > 0) ms.push_back(t);  // the first exchange warms up the connection
  }
  close(*fd);
  std::sort(ms.begin(), ms.end());
  RoundTrips r;
  r.samples = samples;
  r.min_ms = ms.front();
  r.max_ms = ms.back();
  r.median_ms = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
  return r;
}

Result<DelayCheck> CheckDelay(std::chrono::microseconds one_way, int samples) {
  auto echo = EchoServer::Start();
  if (!echo) return std::unexpected(echo.error());
  DelayProxyOptions o;
  o.target_port = (*echo)->port();
  o.one_way = one_way;
  auto proxy = DelayProxy::Start(o);
  if (!proxy) return std::unexpected(proxy.error());
  DelayCheck check;
  check.requested_ms = 2 * std::chrono::duration<double, std::milli>(one_way).count();
  // The echo server and the client run at real-time priority too (where
  // allowed), so that the check measures the link and not the queue for the
  // machine's CPUs, which every program shares alike.
  Result<RoundTrips> direct = Fail("not run"), proxied = Fail("not run");
  std::thread([&] {
    TuneThread(true);
    direct = PingPong((*echo)->port(), samples);
    proxied = PingPong((*proxy)->port(), samples);
  }).join();
  if (!direct) return std::unexpected(direct.error());
  if (!proxied) return std::unexpected(proxied.error());
  check.direct = *direct;
  check.proxied = *proxied;
  check.realtime = (*proxy)->Realtime();
  // Each exchange through the proxy takes extra thread wake-ups (the
  // proxy's timers, and the far side's), some tens of microseconds each on a
  // virtual machine; beyond that the delay is wrong.
  check.tolerance_ms = 0.3 + 0.05 * check.requested_ms;
  check.ok = std::abs(check.proxied.median_ms - check.requested_ms) <= check.tolerance_ms;
  return check;
}

std::string Describe(const DelayCheck& c) {
  char text[256];
  std::snprintf(text, sizeof text,
                "requested %.3f ms, measured %.3f ms (median of %d, %.3f..%.3f), direct %.3f ms, %s: %s "
                "(+-%.3f ms)",
                c.requested_ms, c.proxied.median_ms, c.proxied.samples, c.proxied.min_ms, c.proxied.max_ms,
                c.direct.median_ms, c.realtime ? "real-time" : "normal priority",
                c.ok ? "ok" : "OUT OF TOLERANCE", c.tolerance_ms);
  return text;
}

}  // namespace kvr::bench
