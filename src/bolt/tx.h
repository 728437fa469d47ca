// The write transaction of a bolt::DB (bolt/db.h).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bolt/bucket.h"
#include "bolt/format.h"
#include "common/error.h"

namespace kvr::bolt {

class DB;
class Node;

// The write transaction. Changes are made to in-memory copies of the nodes
// on the paths to the changed keys and reach the file only on Commit. The
// destructor rolls back a transaction that was neither committed nor rolled
// back. Buckets and cursors obtained from it die with it.
//
// A damaged page met by any call on the transaction, its buckets or its
// cursors is kept as the transaction's damage (status()), never raised:
// calls that return a Result fail with it (kCorruption, "page 7: ..."), then
// and ever after, Commit included; calls that have no error to return read
// as absent (Get, GetBucket: none; a cursor: past its end). A caller that
// only reads checks status() when it is done, as it would a leveldb
// iterator's. (DB::Open checks every page the file's meta reaches, so a
// transaction of a store opened whole meets no damaged page of the file.)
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
  // damaged page met before the writes is a kCorruption error, and so is
  // the damage of an earlier call (status()).
  Result<void> Commit();
  // Discards every change. Idempotent.
  void Rollback();

  // Fine until a call met a damaged page; then the kCorruption error of the
  // first one.
  Result<void> status() const;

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

  // Every call a caller makes on the transaction, its buckets and cursors
  // runs its work through one of these two, so that a format::Corruption
  // raised on the way becomes damage_ and does not leave the store. Guard
  // returns the damage as the call's error (and fails at once once there
  // is damage); Absorb returns `absent` instead.
  template <class R, class F>
  R Guard(F&& work);
  template <class T, class F>
  T Absorb(F&& read, T absent);
  void Damaged(const format::Corruption& e);

  DB* db_;
  format::Meta meta_;
  std::unique_ptr<Bucket> root_;
  std::map<format::Pgid, std::string> pages_;  // dirty pages by id
  std::vector<std::unique_ptr<Node>> nodes_;   // every node this tx made
  std::vector<format::Pgid> free_snapshot_;    // the free ids at Begin
  bool open_ = true;
  std::optional<Error> damage_;  // the first damaged page met, as a kCorruption error
};

template <class R, class F>
R Tx::Guard(F&& work) {
  if (damage_) return std::unexpected(*damage_);
  try {
    R r = std::forward<F>(work)();
    // A read inside the work (ForEach's callback) may have met the damage.
    if (damage_) return std::unexpected(*damage_);
    return r;
  } catch (const format::Corruption& e) {
    Damaged(e);
    return std::unexpected(*damage_);
  }
}

template <class T, class F>
T Tx::Absorb(F&& read, T absent) {
  if (damage_) return absent;
  try {
    return std::forward<F>(read)();
  } catch (const format::Corruption& e) {
    Damaged(e);
    return absent;
  }
}

}  // namespace kvr::bolt
