// The buckets of a bolt::DB (bolt/db.h): byte-ordered keys, nested buckets.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bolt/format.h"
#include "common/error.h"

namespace kvr::bolt {

class Cursor;
class Node;
class Tx;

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
  Result<void> ForEach(
      const std::function<Result<void>(std::string_view key, std::string_view value, bool is_bucket)>& fn);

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

}  // namespace kvr::bolt
