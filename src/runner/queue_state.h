// The queue's package state, shared by the queueing command (Queueuser) and
// the daemon: the working directory, the continuous switch, the bucket names,
// the statuses, and the helpers both use to reach the queue file.
//
// The queue file is WorkingDir + "/kvr.db", a bolt store with four buckets:
//   kvr_queue  user name -> status ("new", "inprogress", "migrated", "failed")
//   kvr_pass   user name -> password
//   kvr_retry  user name -> retry count, 2 bytes big-endian
//   kvr_proc   "pid"     -> the running daemon's process id, 8 bytes big-endian
// Every operation opens the file, runs one write transaction and closes it;
// the store's exclusive lock serialises them across threads and processes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bolt/db.h"

namespace kvr::runner {

// Set from the command line before any queue operation and only read
// afterwards (the daemon's jobs read them from several threads).
extern std::string WorkingDir;  // default "."
extern bool Continuous;         // default false

inline constexpr std::string_view kvr_queue = "kvr_queue";
inline constexpr std::string_view kvr_pass = "kvr_pass";
inline constexpr std::string_view kvr_retry = "kvr_retry";
inline constexpr std::string_view kvr_proc = "kvr_proc";

inline constexpr std::array<std::string_view, 4> statuses = {"new", "inprogress", "migrated",
                                                             "failed"};

// Whether `current_status` is exactly one of `statuses` (byte for byte).
bool status_valid(std::string_view current_status);

// WorkingDir + "/kvr.db" (a forward slash on every platform).
std::string QueuePath();

// Writes `text` to standard error after the local date and time
// ("2006/01/02 15:04:05 text") and ends the process with status 1, without
// committing anything.
[[noreturn]] void QueueFatal(std::string_view text);

// Opens the queue file (created owner-only), waiting for its lock; a failure
// to open is fatal.
std::unique_ptr<bolt::DB> OpenQueue();

// Puts `value` under `key`; a failed write is fatal.
void PutOrDie(bolt::Bucket& bucket, std::string_view key, std::string_view value);

// The 2-byte big-endian retry count and the 8-byte big-endian process id.
std::string EncodeRetry(std::uint16_t count);
std::uint16_t DecodeRetry(std::string_view bytes);  // 0 unless exactly 2 bytes
std::string EncodePid(std::uint64_t pid);
std::uint64_t DecodePid(std::string_view bytes);  // 0 unless exactly 8 bytes

}  // namespace kvr::runner
