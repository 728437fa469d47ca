// Ordered iteration over a bolt::Bucket (bolt/bucket.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "bolt/format.h"

namespace kvr::bolt {

class Bucket;
class Node;

// An ordered walk over one bucket. Views returned by key() and value() live
// until the cursor moves or the bucket changes.
class Cursor {
 public:
  explicit Cursor(Bucket* bucket) : bucket_(bucket) {}

  // Each positions the cursor and returns false when there is no element
  // there (an empty bucket, past the last key).
  bool First();
  bool Next();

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
  bool FirstRaw();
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
