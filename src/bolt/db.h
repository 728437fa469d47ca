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
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bolt/format.h"
#include "bolt/freelist.h"
#include "common/error.h"
#include "platform/mmap.h"

namespace kvr::bolt {

class Bucket;
class Cursor;
class DB;
class Node;
class Tx;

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
  // (bolt/check.h) before it is used. Errors: "file size too small",
  // "invalid database", "version mismatch", "checksum error" (the error of
  // meta page 0 when neither meta is valid), kErrCorrupt with the damaged
  // page ("page 7: leaf element 2 outside its page"), "mmap too large", and
  // texts of failed system calls.
  static Result<std::unique_ptr<DB>> Open(const std::string& path, Options options = {});

  // Unmaps, unlocks and closes the file. Fails while a transaction is open
  // (roll it back or commit it first). Idempotent.
  Result<void> Close();

  // Starts the write transaction. Fails while another is open, after Close,
  // and after a commit failed while or after writing its meta page (the
  // file's state is then unknown to this handle: reopen it).
  Result<std::unique_ptr<Tx>> Begin();

  // Runs `fn` in a write transaction and commits it when `fn` succeeds. An
  // error from `fn` rolls the transaction back and is returned; so does a
  // damaged page met by `fn` or the commit (format::Corruption), as a
  // kErrCorrupt error. Any other exception thrown by `fn` rolls back and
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
  Result<void> WriteAt(IoStep step, format::Pgid pgid, const char* data, std::size_t n,
                       std::uint64_t offset);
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

// The write transaction. Changes are made to in-memory copies of the nodes
// on the paths to the changed keys and reach the file only on Commit. The
// destructor rolls back a transaction that was neither committed nor rolled
// back. Buckets and cursors obtained from it die with it.
class Tx {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  // The top-level bucket `name`, or null when there is none.
  Bucket* GetBucket(std::string_view name);
  // Creates the top-level bucket `name` ("bucket name required", "bucket
  // already exists", "incompatible value" when `name` holds a plain value).
  Result<Bucket*> CreateBucket(std::string_view name);
  // The top-level bucket `name`, created when absent.
  Result<Bucket*> CreateBucketIfNotExists(std::string_view name);

  // The root bucket, whose keys are the top-level buckets.
  Bucket& root() { return *root_; }
  format::Txid id() const { return meta_.txid; }

  // Writes the changes in this order: merges underfilled nodes, writes the
  // changed buckets to newly allocated pages, frees the replaced pages,
  // writes a new freelist, syncs the grown file, writes all new pages in
  // ascending order, syncs, writes the meta to page txid % 2 and syncs
  // again. Any failure rolls back and leaves the file reading as before; a
  // damaged page met before the writes is a kErrCorrupt error.
  Result<void> Commit();
  // Discards every change. Idempotent.
  void Rollback();

 private:
  friend class DB;
  friend class Bucket;
  friend class Node;
  friend class Cursor;
  explicit Tx(DB* db);

  format::PageView Page(format::Pgid id) const;
  // A zeroed buffer for `count` consecutive pages, from the free ids or at
  // the high water mark; its header carries the id and overflow.
  Result<std::pair<format::Pgid, char*>> Allocate(std::size_t count);
  void FreePage(format::Pgid id);
  Node* NewNode(Bucket* bucket, bool is_leaf, Node* parent);
  Result<void> WritePages();
  Result<void> WriteMeta();
  void Close();

  DB* db_;
  format::Meta meta_;
  std::unique_ptr<Bucket> root_;
  std::map<format::Pgid, std::string> pages_;  // dirty pages by id
  std::vector<std::unique_ptr<Node>> nodes_;   // every node this tx made
  std::vector<format::Pgid> free_snapshot_;    // the free ids at Begin
  bool open_ = true;
};

// A bucket: a B+tree of keys and values or nested buckets, stored inline in
// its parent's leaf while it is small (at most page size / 4 bytes and no
// sub-buckets). Keys are 1 to 32768 bytes, values at most 2,147,483,646.
class Bucket {
 public:
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;
  ~Bucket();

  // A copy of the value stored under `key`; none when the key is absent or
  // names a nested bucket.
  std::optional<std::string> Get(std::string_view key);
  // Stores `value` under `key` ("key required", "key too large", "value too
  // large", "incompatible value" when `key` names a nested bucket).
  Result<void> Put(std::string_view key, std::string_view value);
  // Removes `key`; absent keys are no error ("incompatible value" when `key`
  // names a nested bucket).
  Result<void> Delete(std::string_view key);

  Bucket* GetBucket(std::string_view name);
  Result<Bucket*> CreateBucket(std::string_view name);
  Result<Bucket*> CreateBucketIfNotExists(std::string_view name);

  // Calls `fn` for every key in ascending byte order; for a nested bucket
  // `is_bucket` is true and `value` empty. The views live until `fn`
  // returns. `fn` must not change this bucket; its first error ends the
  // walk and is returned.
  Result<void> ForEach(const std::function<Result<void>(std::string_view key, std::string_view value,
                                                        bool is_bucket)>& fn);

  // Whether the bucket is currently stored inline in its parent.
  bool is_inline() const { return header_.root == 0; }

 private:
  friend class Tx;
  friend class Node;
  friend class Cursor;
  explicit Bucket(Tx* tx) : tx_(tx) {}

  struct PageOrNode {
    format::PageView page;
    Node* node = nullptr;
  };
  PageOrNode PageNode(format::Pgid id);
  Node* NodeFor(format::Pgid id, Node* parent);
  Bucket* OpenChild(std::string_view name, std::string_view value);
  void Rebalance();
  Result<void> Spill();
  bool Inlineable() const;
  std::string WriteInline() const;
  void Free();
  void ForEachPageNode(format::Pgid id, const std::function<void(format::PageView, Node*)>& fn);

  Tx* tx_;
  format::BucketHeader header_{};
  std::string inline_page_;  // the leaf image of an inline bucket
  Node* root_node_ = nullptr;
  std::unordered_map<format::Pgid, Node*> nodes_;
  std::map<std::string, std::unique_ptr<Bucket>, std::less<>> buckets_;
};

// An ordered walk over one bucket. Views returned by key() and value() live
// until the cursor moves or the bucket changes.
class Cursor {
 public:
  explicit Cursor(Bucket* bucket) : bucket_(bucket) {}

  // Each positions the cursor and returns false when there is no element
  // there (an empty bucket, past the last key).
  bool First();
  bool Next();
  // Positions on the first key >= `key`.
  bool Seek(std::string_view key);

  std::string_view key() const { return key_; }
  std::string_view value() const { return value_; }
  bool is_bucket() const { return (flags_ & format::kBucketLeafFlag) != 0; }

 private:
  friend class Bucket;
  struct ElemRef {
    format::PageView page;
    Node* node = nullptr;
    std::size_t index = 0;
    bool is_leaf() const;
    std::size_t count() const;
  };
  // Fills key_, value_, flags_ from the top of the stack; false past its end.
  bool KeyValue();
  void DescendFirst();
  bool NextRaw();
  void Search(std::string_view key, format::Pgid id);
  bool SeekRaw(std::string_view key);  // exact position of `key` or where it would go
  Node* LeafNode();                    // materialises the path to the current leaf

  Bucket* bucket_;
  std::vector<ElemRef> stack_;
  std::string_view key_, value_;
  std::uint32_t flags_ = 0;
};

}  // namespace kvr::bolt
