// A single-file, transactional key/value store: copy-on-write B+trees of
// fixed-size pages with two alternating meta pages (the layout is in
// bolt/format.h). Named buckets hold byte-ordered keys; buckets nest.
//
// One process at a time has the file open: Open takes an exclusive lock on
// it and waits, polling every 50 ms, for as long as another holder keeps it.
// Within one open DB, one write transaction runs at a time. Reads go through
// a memory mapping of the file; writes go to newly allocated pages that a
// commit makes current by writing a meta page last.
//
// Usage:
//   auto db = bolt::DB::Open("dir/kvr.db");            // Result<unique_ptr<DB>>
//   auto st = (*db)->Update([](bolt::Tx& tx) -> Result<void> {
//     auto b = tx.CreateBucketIfNotExists("users");     // Result<Bucket*>
//     if (!b) return std::unexpected(b.error());
//     return (*b)->Put("alice", "new");
//   });
//
// Not thread-safe: a DB, its transaction, buckets and cursors belong to one
// thread at a time. Other threads or processes open the file themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bolt/format.h"
#include "bolt/freelist.h"
#include "bolt/tx.h"
#include "common/error.h"
#include "platform/mmap.h"

namespace kvr::bolt {

// The file operations of a commit, in the order a commit makes them.
enum class IoStep {
  kGrow,       // extending the file (ftruncate)
  kWritePage,  // writing one newly allocated page (with its overflow)
  kSync,       // fdatasync / fsync
  kWriteMeta,  // writing the meta page that makes the transaction current
};

struct Options {
  // Called before every write, sync and resize of the file with the step
  // and, for page writes, the page id. A returned error makes that step
  // fail as if the system call had failed. Meant for fault tests.
  std::function<Result<void>(IoStep step, format::Pgid pgid)> before_io;
  // Called each time Open finds the file locked, before it pauses.
  std::function<void()> on_lock_wait;
  // Opens the file for reading only, under a shared lock (other readers
  // open it at once, a writer waits and is waited for): a file that does
  // not exist or is empty is an error, and every commit fails. Works on a
  // file this process may only read.
  bool read_only = false;
};

class DB {
 public:
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();  // closes; every Tx of this DB must be gone before

  // Opens the store in `path`, creating the file with mode 0600 when it is
  // absent (it holds passwords) and writing the four pages of an empty store
  // into an empty file. Waits for the exclusive lock. A file that is not
  // empty is only read: every page its current meta reaches is checked
  // (bolt/check.h) before it is used. Errors of kind kCorruption: "file size
  // too small", "invalid database", "version mismatch", "checksum error"
  // (the error of meta page 0 when neither meta is valid), the damaged page
  // ("page 7: leaf element 2 outside its page"); of kind kIOError: "mmap too
  // large" and texts of failed system calls.
  static Result<std::unique_ptr<DB>> Open(const std::string& path, Options options = {});

  // Unmaps, unlocks and closes the file. Fails while a transaction is open
  // (roll it back or commit it first). Idempotent.
  Result<void> Close();

  // Starts the write transaction. Fails while another is open, after Close,
  // and after a commit failed while or after writing its meta page (the
  // file's state is then unknown to this handle: reopen it).
  Result<std::unique_ptr<Tx>> Begin();

  // Runs `fn` in a write transaction and commits it when `fn` succeeds. An
  // error from `fn` rolls the transaction back and is returned; a damaged
  // page met by `fn` (the transaction's damage, bolt/tx.h) or by the commit
  // rolls back and is returned as a kCorruption error, in place of any
  // error of `fn`. Any exception thrown by `fn` itself rolls back and
  // propagates.
  Result<void> Update(const std::function<Result<void>(Tx&)>& fn);

  std::size_t page_size() const { return page_size_; }
  // The current meta (the one the last commit, or Open, made current).
  const format::Meta& meta() const { return meta_; }
  const std::string& path() const { return path_; }
  std::size_t file_size() const { return file_size_; }

 private:
  friend class Tx;
  DB() = default;

  Result<void> Init();
  Result<void> Mmap(std::size_t min_size);
  Result<std::size_t> MmapSize(std::size_t size) const;
  Result<void> Grow(std::size_t size);
  Result<void> WriteAt(IoStep step, format::Pgid pgid, const char* data, std::size_t n, std::uint64_t offset);
  Result<void> Sync();
  Result<void> Hook(IoStep step, format::Pgid pgid);
  // The page `id` of the mapping, with its overflow pages; checks it lies
  // below `high_water` and inside the mapping.
  format::PageView PageAt(format::Pgid id, format::Pgid high_water) const;

  std::string path_;
  Options options_;
  int fd_ = -1;
  platform::Mapping map_;
  std::size_t file_size_ = 0;
  std::size_t page_size_ = 0;
  format::Meta meta_{};
  Freelist freelist_;
  bool tx_open_ = false;
  bool poisoned_ = false;
};

}  // namespace kvr::bolt
