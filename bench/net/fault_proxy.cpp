#include "net/fault_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "net/sockets.h"

namespace kvr::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 64 * 1024;
// Bytes read from one side that the other side has not taken yet, beyond
// which the proxy stops reading that way: a bound on memory, not a rate
// limit.
constexpr std::size_t kMaxQueued = std::size_t{1} << 20;

// SplitMix64: small, well mixed, and the same on every platform and
// standard library (the library's distributions are not), so that a seed
// names the same run everywhere.
std::uint64_t Next(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

double Unit(std::uint64_t& state) { return static_cast<double>(Next(state) >> 11) * 0x1.0p-53; }

std::uint64_t Uniform(std::uint64_t& state, std::uint64_t min, std::uint64_t max) {
  const std::uint64_t span = max - min;
  const std::uint64_t r = Next(state);
  return span == std::numeric_limits<std::uint64_t>::max() ? r : min + r % (span + 1);
}

struct Tally {
  std::atomic<std::uint64_t> connections{0}, drops{0}, stalls{0}, slows{0}, dropped{0}, stalled{0}, bytes{0};
  std::atomic<std::uint64_t> open{0};
};

// One chunk read from one side, due on the other side at `due`; an empty
// chunk with `eof` passes on the end of the stream.
struct Chunk {
  Clock::time_point due;
  std::string bytes;
  bool eof = false;
};

// One way of a connection: chunks read from `from` wait in `queue` until
// due, then go to `to`, the front one from `offset` on.
struct Stream {
  int from = -1;
  int to = -1;
  std::deque<Chunk> queue;
  std::size_t queued = 0;  // bytes in queue
  std::size_t offset = 0;  // of the front chunk, already sent
  bool read_done = false;  // the end of the stream was read
  bool blocked = false;    // the front chunk is due but `to` takes no more now
  bool done = false;       // the end of the stream was passed on
  bool stalled = false;    // the stall point was reached: nothing more is read

  // Sends every chunk due by `now`, as far as `to` takes it; false when
  // `to` is gone.
  bool Flush(Clock::time_point now) {
    blocked = false;
    while (!queue.empty() && queue.front().due <= now) {
      Chunk& c = queue.front();
      if (c.eof) {
        shutdown(to, SHUT_WR);
        queue.pop_front();
        done = true;
        return true;
      }
      while (offset < c.bytes.size()) {
        ssize_t k = send(to, c.bytes.data() + offset, c.bytes.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          blocked = true;
          return true;
        }
        if (k <= 0) return false;
        offset += static_cast<std::size_t>(k);
      }
      queued -= c.bytes.size();
      offset = 0;
      queue.pop_front();
    }
    return true;
  }

  std::optional<Clock::time_point> NextDue() const {
    if (queue.empty() || blocked) return std::nullopt;
    return queue.front().due;
  }
};

struct Connection {
  int client = -1;
  int target = -1;
  ConnectionPlan plan;
  std::thread thread;
  std::atomic<bool> finished{false};

  ~Connection() {
    if (thread.joinable()) thread.join();
    if (client >= 0) close(client);
    if (target >= 0) close(target);
  }

  void Serve(int stop_fd, Tally& tally) {
    Stream ways[2];  // indexed by Way
    ways[0].from = ways[1].to = client;
    ways[0].to = ways[1].from = target;
    const Clock::duration delay =
        plan.fault == Fault::kSlow ? Clock::duration(plan.delay) : Clock::duration(0);
    bool pending = plan.fault == Fault::kDrop || plan.fault == Fault::kStall;
    bool cut = false;  // the drop point was reached: read nothing more, close once flushed
    std::uint64_t passed = 0;
    auto reach_point = [&] {
      if (!pending || passed < plan.at) return;
      pending = false;
      if (plan.fault == Fault::kDrop) {
        cut = true;
        ++tally.dropped;
      } else {
        ways[static_cast<int>(plan.stalled)].stalled = true;
        ++tally.stalled;
      }
    };
    auto can_read = [&](const Stream& s) {
      return !cut && !s.read_done && !s.stalled && s.queued < kMaxQueued;
    };
    reach_point();
    std::string buf(kReadSize, '\0');
    while (true) {
      if (cut && ways[0].queue.empty() && ways[1].queue.empty()) break;
      if (ways[0].done && ways[1].done) break;
      std::optional<Clock::time_point> wake;
      for (const Stream& s : ways) {
        if (auto due = s.NextDue(); due && (!wake || *due < *wake)) wake = due;
      }
      pollfd p[3] = {{stop_fd, POLLIN, 0}, {client, 0, 0}, {target, 0, 0}};
      for (int w = 0; w < 2; ++w) {
        pollfd& from = p[1 + w];
        pollfd& to = p[2 - w];
        if (can_read(ways[w])) from.events |= POLLIN;
        // A stalled way reads nothing, but its sender hanging up ends the
        // connection.
        if (ways[w].stalled) from.events |= POLLRDHUP;
        if (ways[w].blocked) to.events |= POLLOUT;
      }
      // A socket with nothing to wait for is left out: its hang-up would
      // otherwise end every wait at once.
      for (pollfd& q : p) {
        if (q.events == 0) q.fd = -1;
      }
      timespec ts{};
      timespec* timeout = nullptr;
      if (wake) {
        const auto ns = std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::nanoseconds>(*wake - Clock::now()).count());
        ts.tv_sec = static_cast<time_t>(ns / 1000000000);
        ts.tv_nsec = static_cast<long>(ns % 1000000000);
        timeout = &ts;
      }
      int n = ppoll(p, 3, timeout, nullptr);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (p[0].revents & POLLIN)) break;
      bool end = false;
      for (int w = 0; w < 2 && !end; ++w) {
        Stream& s = ways[w];
        const short revents = p[1 + w].revents;
        if (s.stalled && (revents & (POLLRDHUP | POLLHUP | POLLERR))) {
          end = true;
          break;
        }
        if (!can_read(s) || !(revents & (POLLIN | POLLHUP | POLLERR))) continue;
        std::size_t limit = kReadSize;
        if (pending) limit = static_cast<std::size_t>(std::min<std::uint64_t>(limit, plan.at - passed));
        ssize_t k;
        do {
          k = recv(s.from, buf.data(), limit, MSG_DONTWAIT);
        } while (k < 0 && errno == EINTR);
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        const Clock::time_point due = Clock::now() + delay;
        if (k <= 0) {
          // While one way stalls the connection is held only until either
          // side gives up; otherwise the end of the stream is passed on.
          if (ways[0].stalled || ways[1].stalled) {
            end = true;
            break;
          }
          s.read_done = true;
          s.queue.push_back(Chunk{due, {}, true});
          continue;
        }
        s.queue.push_back(Chunk{due, buf.substr(0, static_cast<std::size_t>(k)), false});
        s.queued += static_cast<std::size_t>(k);
        passed += static_cast<std::uint64_t>(k);
        tally.bytes += static_cast<std::uint64_t>(k);
        reach_point();
      }
      if (end) break;
      const Clock::time_point now = Clock::now();
      if (!ways[0].Flush(now) || !ways[1].Flush(now)) break;
    }
    // Closing both sockets here (not only when reaped) is what the peers see
    // as the drop, or as the end of a connection one of them gave up.
    close(client);
    close(target);
    client = target = -1;
    --tally.open;
    finished = true;
  }
};

}  // namespace

Result<void> Validate(const FaultProxyOptions& o) {
  for (double p : {o.p_drop, o.p_stall, o.p_slow}) {
    if (!(p >= 0 && p <= 1)) return Fail("a fault probability is outside 0..1");
  }
  if (o.p_drop + o.p_stall + o.p_slow > 1 + 1e-9)
    return Fail("the fault probabilities add up to more than 1");
  if (o.drop_at.min > o.drop_at.max || o.stall_at.min > o.stall_at.max) {
    return Fail("a byte range of the faults ends before it starts");
  }
  if (o.slow_min.count() < 0 || o.slow_min > o.slow_max)
    return Fail("the delay range of slow connections is wrong");
  if (o.target_port == 0) return Fail("no target port");
  return {};
}

ConnectionPlan PlanConnection(const FaultProxyOptions& o, std::uint64_t connection) {
  std::uint64_t state = o.seed ^ (0xd1b54a32d192ed03ULL * (connection + 1));
  (void)Next(state);
  // Every value is drawn whatever the outcome, so that a change of one
  // probability does not move the fault points of the other kinds.
  const double u = Unit(state);
  const std::uint64_t drop_at = Uniform(state, o.drop_at.min, o.drop_at.max);
  const std::uint64_t stall_at = Uniform(state, o.stall_at.min, o.stall_at.max);
  const Way way = (Next(state) & 1) ? Way::kToClient : Way::kToTarget;
  const auto delay = std::chrono::microseconds(
      static_cast<std::int64_t>(Uniform(state, static_cast<std::uint64_t>(o.slow_min.count()),
                                        static_cast<std::uint64_t>(o.slow_max.count()))));
  ConnectionPlan plan;
  if (u < o.p_drop) {
    plan.fault = Fault::kDrop;
    plan.at = drop_at;
  } else if (u < o.p_drop + o.p_stall) {
    plan.fault = Fault::kStall;
    plan.at = stall_at;
    plan.stalled = way;
  } else if (u < o.p_drop + o.p_stall + o.p_slow) {
    plan.fault = Fault::kSlow;
    plan.delay = delay;
  }
  return plan;
}

std::string Describe(const ConnectionPlan& plan) {
  char text[96];
  switch (plan.fault) {
    case Fault::kNone:
      return "none";
    case Fault::kDrop:
      std::snprintf(text, sizeof text, "drop after %llu bytes", static_cast<unsigned long long>(plan.at));
      return text;
    case Fault::kStall:
      std::snprintf(text, sizeof text, "stall %s after %llu bytes",
                    plan.stalled == Way::kToTarget ? "to-target" : "to-client",
                    static_cast<unsigned long long>(plan.at));
      return text;
    case Fault::kSlow:
      std::snprintf(text, sizeof text, "slow %.3f ms", static_cast<double>(plan.delay.count()) / 1000.0);
      return text;
  }
  return "?";
}

std::string Describe(const FaultCounters& c) {
  char text[256];
  std::snprintf(
      text, sizeof text,
      "%llu connections: %llu drops planned, %llu done; %llu stalls planned, %llu done; %llu slowed; "
      "%llu bytes",
      static_cast<unsigned long long>(c.connections), static_cast<unsigned long long>(c.drops),
      static_cast<unsigned long long>(c.dropped), static_cast<unsigned long long>(c.stalls),
      static_cast<unsigned long long>(c.stalled), static_cast<unsigned long long>(c.slows),
      static_cast<unsigned long long>(c.bytes));
  return text;
}

struct FaultProxy::Impl {
  FaultProxyOptions opt;
  int listen_fd = -1;
  int wake[2] = {-1, -1};  // written once by Stop; every thread polls its read end
  std::uint16_t port = 0;
  std::thread acceptor;
  Tally tally;
  std::mutex mu;
  std::list<std::unique_ptr<Connection>> connections;  // guarded by mu
  bool stopped = false;                                // guarded by mu

  // Waits for a connection or the wake pipe, with a timeout for reaping.
  enum class Event { kAccept, kTimeout, kStop };
  Event Wait() {
    while (true) {
      pollfd p[2] = {{wake[0], POLLIN, 0}, {listen_fd, POLLIN, 0}};
      int n = poll(p, 2, 1000);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return Event::kTimeout;
      if (n < 0 || (p[0].revents & POLLIN)) return Event::kStop;
      return Event::kAccept;
    }
  }

  void AcceptLoop() {
    std::uint64_t number = 0;
    while (true) {
      const Event e = Wait();
      if (e == Event::kStop) return;
      Reap();
      if (e == Event::kTimeout) continue;
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      NoDelay(fd);
      auto c = std::make_unique<Connection>();
      c->plan = PlanConnection(opt, number++);
      ++tally.connections;
      if (c->plan.fault == Fault::kDrop) ++tally.drops;
      if (c->plan.fault == Fault::kStall) ++tally.stalls;
      if (c->plan.fault == Fault::kSlow) ++tally.slows;
      auto target = Connect("127.0.0.1", opt.target_port);
      if (!target) {
        close(fd);
        continue;
      }
      c->client = fd;
      c->target = *target;
      Connection* raw = c.get();
      ++tally.open;
      {
        std::lock_guard lock(mu);
        connections.push_back(std::move(c));
      }
      raw->thread = std::thread([this, raw] { raw->Serve(wake[0], tally); });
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

Result<std::unique_ptr<FaultProxy>> FaultProxy::Start(FaultProxyOptions options) {
  if (auto valid = Validate(options); !valid) return std::unexpected(valid.error());
  std::unique_ptr<FaultProxy> proxy(new FaultProxy());
  proxy->impl_ = std::make_unique<Impl>();
  Impl& im = *proxy->impl_;
  im.opt = options;
  auto fd = Listen("127.0.0.1", im.opt.listen_port, im.port);
  if (!fd) return std::unexpected(fd.error());
  im.listen_fd = *fd;
  if (pipe2(im.wake, O_CLOEXEC) != 0) return Fail(Errno("pipe"));
  im.acceptor = std::thread([&im] { im.AcceptLoop(); });
  return proxy;
}

FaultProxy::~FaultProxy() { Stop(); }

std::uint16_t FaultProxy::port() const { return impl_->port; }

const FaultProxyOptions& FaultProxy::options() const { return impl_->opt; }

FaultCounters FaultProxy::Counters() const {
  const Tally& t = impl_->tally;
  return FaultCounters{t.connections.load(), t.drops.load(),   t.stalls.load(), t.slows.load(),
                       t.dropped.load(),     t.stalled.load(), t.bytes.load(),  t.open.load()};
}

void FaultProxy::Stop() {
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
  all.clear();  // each thread sees the wake pipe readable, closes its sockets; joined here
  for (int* fd : {&im.listen_fd, &im.wake[0], &im.wake[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

}  // namespace kvr::bench
