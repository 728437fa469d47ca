// The editable, in-memory form of a leaf or branch page. A write
// transaction copies the pages on the path to a changed key into nodes,
// edits them, and on commit merges the underfilled ones (Rebalance) and
// writes them to newly allocated pages (Spill), splitting those larger than
// a page. Nodes own copies of their keys and values, so they stay valid when
// the file is mapped anew. Nodes belong to the transaction that made them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bolt/format.h"
#include "common/error.h"

namespace kvr::bolt {

class Bucket;

// One element: a key with its value (leaf) or child page (branch).
struct Inode {
  std::uint32_t flags = 0;
  format::Pgid pgid = 0;
  std::string key;
  std::string value;
};

class Node {
 public:
  Node(Bucket* bucket, bool is_leaf, Node* parent) : bucket(bucket), is_leaf(is_leaf), parent(parent) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The bytes this node takes as a page: header plus elements, keys, values.
  std::size_t Size() const;
  bool SizeLessThan(std::size_t limit) const;
  std::size_t ElementSize() const;
  // Fewest elements a node keeps before it is merged.
  std::size_t MinKeys() const { return is_leaf ? 1 : 2; }

  Node* Root();
  Node* ChildAt(std::size_t index);
  std::size_t ChildIndex(const Node* child) const;
  Node* NextSibling();
  Node* PrevSibling();

  // Inserts or replaces the element under `old_key`, which then carries
  // `new_key` (a child's first key may change when it is rewritten).
  void Put(std::string_view old_key, std::string_view new_key, std::string value, format::Pgid pgid,
           std::uint32_t flags);
  void Del(std::string_view key);

  // Copies the elements of a leaf or branch page.
  void Read(const format::PageView& page);
  // Writes flags, count, elements, keys and values into a zeroed buffer of
  // at least Size() bytes whose header id and overflow are already set.
  void Write(char* page) const;

  // Splits this node into pieces of about half a page each when it is larger
  // than a page and has more than four elements; the pieces share a parent,
  // made here when the node had none.
  std::vector<Node*> Split(std::size_t page_size);
  // Writes this node and its changed children to new pages, frees their old
  // pages and updates the parents.
  Result<void> Spill();
  // Merges this node into a sibling when it lost elements and is small.
  void Rebalance();
  void RemoveChild(Node* child);
  // Frees the page this node was read from.
  void Free();

  Bucket* bucket;
  bool is_leaf;
  Node* parent;
  bool unbalanced = false;
  bool spilled = false;
  format::Pgid pgid = 0;        // the page it was read from or written to, 0 if none
  std::string key;              // the key its parent holds it under; empty if none
  std::vector<Node*> children;  // materialised children that may need spilling
  std::vector<Inode> inodes;

 private:
  std::pair<Node*, Node*> SplitTwo(std::size_t page_size);
  std::size_t SplitIndex(std::size_t threshold) const;
};

}  // namespace kvr::bolt
