// What the queueing command (EnqueueUser), the daemon and the status look
// share: the bucket names, the statuses, and the helpers they use to reach
// the queue file of a working directory.
//
// The queue file is <working dir>/kvr.db, a bolt store with four buckets:
//   kvr_queue  user name -> status ("new", "inprogress", "migrated", "failed")
//   kvr_pass   user name -> password
//   kvr_retry  user name -> retry count, 2 bytes big-endian
//   kvr_proc   "pid"     -> the running daemon's process id, 8 bytes big-endian
// Every operation opens the file, runs one write transaction and closes it;
// the store's exclusive lock serialises them across threads and processes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "bolt/db.h"

namespace kvr::runner {

// The names of the four buckets (see above).
inline constexpr std::string_view kQueueBucket = "kvr_queue";
inline constexpr std::string_view kPassBucket = "kvr_pass";
inline constexpr std::string_view kRetryBucket = "kvr_retry";
inline constexpr std::string_view kProcBucket = "kvr_proc";

inline constexpr std::array<std::string_view, 4> kStatuses = {"new", "inprogress", "migrated", "failed"};

// Whether `status` is exactly one of kStatuses (byte for byte).
bool IsValidStatus(std::string_view status);

// `working_dir` + "/kvr.db" (a forward slash on every platform).
std::string QueuePath(std::string_view working_dir);

// Writes `text` at error level to the log files and to standard error
// after the local date and time ("2006/01/02 15:04:05 text"), and ends the
// process with status 1, without committing anything.
[[noreturn]] void QueueFatal(std::string_view text);

// Whether `e`, from opening or changing the queue file, says the file is
// damaged (not a store file, a broken meta, a damaged page).
bool QueueDamaged(const Error& e);

// QueueFatal with the text for `e`: "The queue file <queue_path> is
// damaged: <what>" when the file is damaged, else the error's own text. The
// file is left as it was: a damaged file is found before anything is
// written.
[[noreturn]] void QueueFailed(const Error& e, std::string_view queue_path);

// The queue file opened by OpenQueue, together with this process's turn at
// it: the threads of one process take turns (the daemon's pass and its
// jobs' completions), other processes wait for the store's file lock. Use
// it as a bolt::DB*. The file is closed, then the turn handed on, when the
// object goes.
class QueueFile {
 public:
  QueueFile(QueueFile&&) = default;
  QueueFile& operator=(QueueFile&&) = default;
  bolt::DB* operator->() const { return db_.get(); }

  // QueueFailed for an error of this file.
  [[noreturn]] void Fail(const Error& e) const { QueueFailed(e, path_); }

  // Puts `value` under `key` of `bucket`, a bucket of a transaction of this
  // file; a failed write is fatal (Fail).
  void PutOrDie(bolt::Bucket& bucket, std::string_view key, std::string_view value) const;

 private:
  friend QueueFile OpenQueue(std::string_view working_dir);
  QueueFile() = default;
  std::unique_lock<std::mutex> turn_;  // declared first: released last
  std::unique_ptr<bolt::DB> db_;
  std::string path_;  // QueuePath of the working directory
};

// Opens the queue file of `working_dir` (created owner-only), waiting for
// this process's turn and for the file lock. While another process holds
// the lock, logs once at info level that it waits. A failure to open is
// fatal (QueueFailed).
QueueFile OpenQueue(std::string_view working_dir);

// The 2-byte big-endian retry count and the 8-byte big-endian process id.
std::string EncodeRetry(std::uint16_t count);
std::uint16_t DecodeRetry(std::string_view bytes);  // 0 unless exactly 2 bytes
std::string EncodePid(std::uint64_t pid);
std::uint64_t DecodePid(std::string_view bytes);  // 0 unless exactly 8 bytes

// Fault tests: `fault` is called before every write and sync of the queue
// file with the number of the open it belongs to (1 for the first OpenQueue
// after this call) and the step; an error it returns fails that step as a
// failed system call would. Empty: no faults. Call only while no other
// thread reaches the queue.
void SetQueueIoFault(std::function<Result<void>(int open, bolt::IoStep step)> fault);

}  // namespace kvr::runner
