#include "runner/queue_status.h"

#include "bolt/db.h"
#include "platform/directories.h"
#include "runner/pid_record.h"
#include "runner/queue_state.h"

namespace kvr::runner {

Result<QueueSnapshot> ReadQueueSnapshot(std::string_view working_dir, const std::function<void()>& on_wait) {
  QueueSnapshot snapshot;
  const std::string path = QueuePath(working_dir);
  // Opening an empty or absent file would write a new store into it.
  const Result<platform::PathInfo> info = platform::StatPath(path);
  if (!info || info->kind != platform::PathInfo::Kind::kRegular || info->size == 0) {
    return snapshot;
  }
  bolt::Options options;
  options.read_only = true;
  options.on_lock_wait = on_wait;
  auto db = bolt::DB::Open(path, std::move(options));
  if (!db) return std::unexpected(db.error());
  snapshot.exists = true;
  std::optional<std::string> pid_record;
  {
    auto tx = (*db)->Begin();
    if (!tx) return std::unexpected(tx.error());
    if (bolt::Bucket* queue = (*tx)->GetBucket(kQueueBucket)) {
      bolt::Bucket* retry = (*tx)->GetBucket(kRetryBucket);
      auto walked =
          queue->ForEach([&](std::string_view key, std::string_view value, bool is_bucket) -> Result<void> {
            if (is_bucket) return {};
            QueuedUser u{std::string(key), std::string(value), 0};
            if (retry != nullptr) {
              if (auto r = retry->Get(key)) u.retries = DecodeRetry(*r);
            }
            snapshot.users.push_back(std::move(u));
            return {};
          });
      if (!walked) return std::unexpected(walked.error());
    }
    if (bolt::Bucket* proc = (*tx)->GetBucket(kProcBucket)) pid_record = proc->Get("pid");
    // A damaged page met by a read above reads as absent: the snapshot is
    // only true when the transaction met none.
    const Result<void> read = (*tx)->status();
    (*tx)->Rollback();
    if (!read) return std::unexpected(read.error());
  }
  if (auto closed = (*db)->Close(); !closed) return std::unexpected(closed.error());
  if (pid_record) {
    snapshot.pid = DecodePid(*pid_record);
    // Looked at after the file is closed: the daemon need not wait for it.
    snapshot.daemon_running = CheckPidRecord(*pid_record, working_dir).running();
  }
  return snapshot;
}

}  // namespace kvr::runner
