/*
 * Spreads byte traffic over time by handing out time slots under one mutex, while the rate sits in
 * an atomic so that it can be read without locking. Pace books a slot and sleeps outside the lock,
 * so other threads can book later slots meanwhile.
 */
#include "imap/throttle.h"

#include <algorithm>
#include <thread>

namespace kvr::imap {

void Throttle::SetRate(std::uint64_t bytes_per_second) { rate_.store(bytes_per_second); }

std::uint64_t Throttle::Rate() const { return rate_.load(); }

std::size_t Throttle::Piece() const {
  constexpr std::uint64_t kSmallest = 1024;
  constexpr std::uint64_t kLargest = 16 * 1024;
  const std::uint64_t rate = Rate();
  if (rate == 0) return kLargest;
  // At 100,000 bytes per second this gives 2,000 bytes; at 10,000 the 200 is raised to 1,024.
  return static_cast<std::size_t>(std::clamp(rate / 50, kSmallest, kLargest));
}

void Throttle::AddReader() {
  std::lock_guard lock(mu_);
  ++readers_;
}

void Throttle::RemoveReader() {
  std::lock_guard lock(mu_);
  if (readers_ > 0) --readers_;
}

std::size_t Throttle::Window() const {
  constexpr std::uint64_t kSmallest = 16 * 1024;
  constexpr std::uint64_t kLargest = 16 * 1024 * 1024;
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::clamp(Rate() / 20 / std::max<std::uint64_t>(readers_, 1), kSmallest, kLargest));
}

Throttle::Clock::time_point Throttle::Book(std::size_t n, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Counted before the rate is looked at, so Booked also grows while there is no limit.
  booked_ += n;
  const std::uint64_t rate = Rate();
  if (rate == 0) return now;
  // A slot starts where the last one ended, but no earlier than the time
  // that may be saved up; a new stream has nothing saved.
  const Clock::time_point start = free_at_ ? std::max(*free_at_, now - kSavedUp) : now;
  // The slot lasts n / rate seconds.
  free_at_ = start + std::chrono::round<Clock::duration>(
                         std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(rate)));
  // At 1,000 bytes per second, 500 bytes booked first start at `now` and push the next slot half a
  // second on.
  return start;
}

void Throttle::Pace(std::size_t n) {
  const Clock::time_point now = Clock::now();
  const Clock::time_point start = Book(n, now);
  if (start > now) std::this_thread::sleep_until(start);
}

std::uint64_t Throttle::Booked() const {
  std::lock_guard lock(mu_);
  return booked_;
}

}  // namespace kvr::imap
