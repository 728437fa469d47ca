/*
 * Opens the queue file for one thread at a time, converts its stored numbers and ends the process
 * when the file cannot be used. OpenQueue takes the process-wide turn, then the store's file lock,
 * and returns both in a QueueFile, whose destruction releases them in reverse order. Errors go
 * through QueueFile::Fail to QueueFailed, which picks the text, and on to QueueFatal, which exits.
 */
#include "runner/queue_state.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "logger/logger.h"
#include "platform/local_time.h"

namespace kvr::runner {

bool IsValidStatus(std::string_view status) {
  for (std::string_view s : kStatuses) {
    if (s == status) return true;
  }
  return false;
}

std::string QueuePath(std::string_view working_dir) { return std::string(working_dir) + "/kvr.db"; }

namespace {

// One open of the queue file at a time in this process (see QueueFile).
std::mutex queue_turn;

// Guarded by queue_turn.
std::function<Result<void>(int, bolt::IoStep)> io_fault;
int opens_since_fault = 0;

}  // namespace

void QueueFatal(std::string_view text) {
  logger::Write(logger::Level::kError, text, false);
  platform::LocalTime t = platform::LocalNow();
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", t.year, t.month, t.day, t.hour,
                                 t.minute, t.second, text);
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // _Exit runs no destructors or exit handlers, so an open transaction is dropped, not committed;
  // the streams are flushed by hand above for the same reason.
  std::_Exit(1);
}

bool QueueDamaged(const Error& e) { return e.kind == ErrorKind::kCorruption; }

void QueueFailed(const Error& e, std::string_view queue_path) {
  if (QueueDamaged(e)) QueueFatal("The queue file " + std::string(queue_path) + " is damaged: " + e.message);
  QueueFatal(e.message);
}

void SetQueueIoFault(std::function<Result<void>(int open, bolt::IoStep step)> fault) {
  std::lock_guard lock(queue_turn);
  io_fault = std::move(fault);
  opens_since_fault = 0;
}

QueueFile OpenQueue(std::string_view working_dir) {
  QueueFile file;
  // The turn comes first, since it also guards `io_fault` and its counter below. The mutex is not
  // recursive: a thread that still holds a QueueFile must not open another.
  file.turn_ = std::unique_lock(queue_turn);
  file.path_ = QueuePath(working_dir);
  const std::string& path = file.path_;
  bolt::Options options;
  // Another process may hold the lock for as long as it likes; the wait is
  // worth a line, but one is enough.
  options.on_lock_wait = [path, told = std::make_shared<bool>(false)] {
    if (*told) return;
    *told = true;
    logger::Info("Waiting for the lock on the queue file %s, which another process holds", path);
  };
  if (io_fault) {
    options.before_io = [fault = io_fault, open = ++opens_since_fault](
                            bolt::IoStep step, bolt::format::Pgid) { return fault(open, step); };
  }
  auto db = bolt::DB::Open(path, std::move(options));
  if (!db) file.Fail(db.error());
  file.db_ = std::move(*db);
  return file;
}

void QueueFile::PutOrDie(bolt::Bucket& bucket, std::string_view key, std::string_view value) const {
  if (auto st = bucket.Put(key, value); !st) Fail(st.error());
}

std::string EncodeRetry(std::uint16_t count) {
  // High byte first: 258 becomes the bytes 01 02.
  return std::string{static_cast<char>(count >> 8), static_cast<char>(count & 0xFF)};
}

std::uint16_t DecodeRetry(std::string_view bytes) {
  if (bytes.size() != 2) return 0;
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[0]) << 8) |
                                    static_cast<unsigned char>(bytes[1]));
}

std::string EncodePid(std::uint64_t pid) {
  std::string out(8, '\0');
  // Fills from the last byte backwards: 4194303 (0x3FFFFF) gives five zero bytes, then 3F FF FF.
  for (int i = 7; i >= 0; --i, pid >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(pid & 0xFF);
  return out;
}

std::uint64_t DecodePid(std::string_view bytes) {
  if (bytes.size() != 8) return 0;
  std::uint64_t v = 0;
  // Without the cast, a byte from 0x80 up would be sign-extended where char is signed and
  // overwrite the higher bits.
  for (char c : bytes) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

}  // namespace kvr::runner
