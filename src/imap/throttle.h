// A limit on bytes per second shared by every connection that is given it,
// in any thread: each piece of data gets a slot of the limited stream in
// turn, and its sender (or reader) waits for the slot's start.
//
// Time the stream leaves unused once it has begun is saved up to a quarter
// of a second, no more: a thread that reads one item and then writes it
// (each direction with a throttle of its own) keeps both streams going at
// the rate, since while it writes, its reading stream saves up what the
// next item takes, and the stream never runs ahead of the rate by more
// than a quarter of a second's worth.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace kvr::imap {

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;

  // How much unused time is saved up.
  static constexpr std::chrono::milliseconds kSavedUp{250};

  // `bytes_per_second` 0: no limit.
  explicit Throttle(std::uint64_t bytes_per_second = 0) { SetRate(bytes_per_second); }
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  void SetRate(std::uint64_t bytes_per_second);
  std::uint64_t Rate() const;
  bool Limited() const { return Rate() != 0; }

  // The largest piece a connection should read or write at once: a fiftieth
  // of a second's worth, between 1 KiB and 16 KiB.
  std::size_t Piece() const;

  // Connections that read through the throttle (see Transport::Dial).
  void AddReader();
  void RemoveReader();

  // How far the newest paced reader should let the peer send ahead of it
  // (its receive buffer, which the kernel doubles): its share among the
  // readers of a twentieth of a second's worth; at least 16 KiB, at most
  // 16 MiB. What the servers send at once when all readers start stays
  // a fraction of a second's worth.
  std::size_t Window() const;

  // Books `n` bytes at `now` and returns when their slot starts: at once
  // (`now` or earlier) while the stream has time saved up, else the end of
  // the last slot booked. Without a limit, always `now`.
  Clock::time_point Book(std::size_t n, Clock::time_point now);

  // Books `n` bytes now and sleeps until their slot starts.
  void Pace(std::size_t n);

  // Every byte booked so far.
  std::uint64_t Booked() const;

 private:
  // Read on every read and write of a connection that has the throttle,
  // limited or not: no lock for it.
  std::atomic<std::uint64_t> rate_{0};
  mutable std::mutex mu_;
  std::uint64_t readers_ = 0;
  // The end of the last slot booked; unset until the first.
  std::optional<Clock::time_point> free_at_;
  std::uint64_t booked_ = 0;
};

}  // namespace kvr::imap
