// The write transaction of a bolt::DB (bolt/db.h).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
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

}  // namespace kvr::bolt
