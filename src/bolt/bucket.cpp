/*
 * Implements a bucket of a B+tree store: lookups, changes, nested buckets and the writing back of
 * what changed. Reads go through a Cursor, and changes go to the in-memory Node that the cursor
 * gives for its leaf. Spill later works from the innermost buckets outwards, storing each changed
 * child's header or whole content in its parent's leaf before the parent's own nodes are spilled.
 * A root page id of 0 marks an inline bucket, whose single leaf page is kept inside the parent's
 * value.
 */
#include "bolt/bucket.h"

#include <algorithm>

#include "bolt/cursor.h"
#include "bolt/db.h"
#include "bolt/node.h"

namespace kvr::bolt {

using format::PageView;
using format::Pgid;

Bucket::~Bucket() = default;

// Callers use the node when it is set and the page otherwise. A loaded node takes precedence
// because changes are made there, while the page still shows the old content.
Bucket::PageOrNode Bucket::PageNode(Pgid id) {
  if (header_.root == 0) {
    if (id != 0) format::Corrupt("inline bucket refers to a page", id);
    if (root_node_ != nullptr) return {PageView(), root_node_};
    return {PageView(inline_page_.data(), inline_page_.size()), nullptr};
  }
  if (auto it = nodes_.find(id); it != nodes_.end()) return {PageView(), it->second};
  return {tx_->Page(id), nullptr};
}

// Gives one node per page id, created at the first request, so that all changes to a page meet in
// the same node. A null parent makes the new node the bucket's root; otherwise it is linked into
// the parent's children.
Node* Bucket::NodeFor(Pgid id, Node* parent) {
  if (auto it = nodes_.find(id); it != nodes_.end()) return it->second;
  Node* n = tx_->NewNode(this, false, parent);
  if (parent == nullptr) {
    root_node_ = n;
  } else {
    parent->children.push_back(n);
  }
  if (header_.root == 0) {
    n->Read(PageView(inline_page_.data(), inline_page_.size()));
  } else {
    n->Read(tx_->Page(id));
  }
  nodes_[id] = n;
  return n;
}

Bucket* Bucket::OpenChild(std::string_view name, std::string_view value) {
  auto child = std::unique_ptr<Bucket>(new Bucket(tx_));
  if (value.size() < format::kBucketHeaderSize) format::Corrupt("bucket value too short", header_.root);
  child->header_ = format::Load<format::BucketHeader>(value.data());
  if (child->header_.root == 0) {
    // In an inline bucket the leaf page follows the bucket header in the same value, so there must
    // be room for at least a page header as well.
    if (value.size() < format::kBucketHeaderSize + format::kPageHeaderSize) {
      format::Corrupt("inline bucket too short", header_.root);
    }
    // The page is copied, so the child does not depend on how long the parent's value stays valid.
    child->inline_page_.assign(value.substr(format::kBucketHeaderSize));
  }
  Bucket* raw = child.get();
  // The map owns the child and callers get a plain pointer. An open bucket of the same name would
  // be destroyed here, which is why GetBucket looks in buckets_ first.
  buckets_.insert_or_assign(std::string(name), std::move(child));
  return raw;
}

// Each call below does its work through tx_->Guard or tx_->Absorb: a damaged
// page met on the way becomes the transaction's damage (bolt/tx.h).

Bucket* Bucket::GetBucket(std::string_view name) {
  return tx_->Absorb<Bucket*>(
      [&]() -> Bucket* {
        // An open bucket must be handed out again: a second object for the same name would collect
        // changes of its own, and Spill visits only the one in the map.
        if (auto it = buckets_.find(name); it != buckets_.end()) return it->second.get();
        Cursor c(this);
        c.SeekRaw(name);
        // The seek can end on another key, so the name is compared. A plain value under this name
        // gives null too.
        if (c.key_ != name || !c.is_bucket()) return nullptr;
        return OpenChild(name, c.value_);
      },
      nullptr);
}

Result<Bucket*> Bucket::CreateBucket(std::string_view name) {
  return tx_->Guard<Result<Bucket*>>([&]() -> Result<Bucket*> {
    if (!tx_->open_) return Fail("tx closed", ErrorKind::kInvalidArgument);
    if (name.empty()) return Fail("bucket name required", ErrorKind::kInvalidArgument);
    if (name.size() > format::kMaxKeySize) return Fail("key too large", ErrorKind::kInvalidArgument);
    Cursor c(this);
    c.SeekRaw(name);
    if (c.key_ == name) {
      if (c.is_bucket()) return Fail("bucket already exists", ErrorKind::kAlreadyExists);
      return Fail("incompatible value", ErrorKind::kInvalidArgument);
    }
    // A new bucket is an inline bucket with an empty leaf.
    std::string value(format::kBucketHeaderSize + format::kPageHeaderSize, '\0');
    // The zero bytes already mean root 0, hence inline, and no entries. Only the page's type flag,
    // 16 bits at byte 8 of the page header, has to be filled in.
    format::Store<std::uint16_t>(value.data() + format::kBucketHeaderSize + 8, format::kLeafPage);
    c.LeafNode()->Put(name, name, std::move(value), 0, format::kBucketLeafFlag);
    // Opening the bucket through GetBucket also enters it in buckets_, so that Rebalance and Spill
    // reach it.
    return GetBucket(name);
  });
}

Result<Bucket*> Bucket::CreateBucketIfNotExists(std::string_view name) {
  return tx_->Guard<Result<Bucket*>>([&]() -> Result<Bucket*> {
    auto b = CreateBucket(name);
    // Only an existing bucket turns the error into a lookup; a plain value under this name remains
    // an error.
    if (!b && b.error().kind == ErrorKind::kAlreadyExists) return GetBucket(name);
    return b;
  });
}

std::optional<std::string> Bucket::Get(std::string_view key) {
  return tx_->Absorb<std::optional<std::string>>(
      [&]() -> std::optional<std::string> {
        Cursor c(this);
        c.SeekRaw(key);
        // An empty key is ruled out because it could equal the key_ of a cursor that found no
        // entry.
        if (c.key_ != key || c.is_bucket() || key.empty()) return std::nullopt;
        return std::string(c.value_);
      },
      std::nullopt);
}

Result<void> Bucket::Put(std::string_view key, std::string_view value) {
  return tx_->Guard<Result<void>>([&]() -> Result<void> {
    if (!tx_->open_) return Fail("tx closed", ErrorKind::kInvalidArgument);
    if (key.empty()) return Fail("key required", ErrorKind::kInvalidArgument);
    if (key.size() > format::kMaxKeySize) return Fail("key too large", ErrorKind::kInvalidArgument);
    if (value.size() > format::kMaxValueSize) return Fail("value too large", ErrorKind::kInvalidArgument);
    Cursor c(this);
    c.SeekRaw(key);
    // A nested bucket's entry holds its header or its content, so overwriting it with a plain
    // value would lose the bucket.
    if (c.key_ == key && c.is_bucket()) return Fail("incompatible value", ErrorKind::kInvalidArgument);
    c.LeafNode()->Put(key, key, std::string(value), 0, 0);
    return {};
  });
}

Result<void> Bucket::Delete(std::string_view key) {
  return tx_->Guard<Result<void>>([&]() -> Result<void> {
    if (!tx_->open_) return Fail("tx closed", ErrorKind::kInvalidArgument);
    Cursor c(this);
    c.SeekRaw(key);
    // Deleting a key that is not there succeeds, and it returns before LeafNode so that no leaf is
    // loaded for a change.
    if (key.empty() || c.key_ != key) return {};
    if (c.is_bucket()) return Fail("incompatible value", ErrorKind::kInvalidArgument);
    c.LeafNode()->Del(key);
    return {};
  });
}

Result<void> Bucket::ForEach(
    const std::function<Result<void>(std::string_view, std::string_view, bool)>& fn) {
  return tx_->Guard<Result<void>>([&]() -> Result<void> {
    Cursor c(this);
    for (bool ok = c.First(); ok; ok = c.Next()) {
      bool is_bucket = c.is_bucket();
      // A nested bucket is reported with an empty value, as its stored bytes are not user data.
      // The first error from fn ends the walk and is returned.
      if (auto st = fn(c.key(), is_bucket ? std::string_view() : c.value(), is_bucket); !st) return st;
      // A read in `fn` met a damaged page: the walk ends with that error.
      if (tx_->damage_) break;
    }
    return {};
  });
}

void Bucket::Rebalance() {
  // Merging removes nodes from nodes_; walk a snapshot and skip those gone.
  std::vector<std::pair<Pgid, Node*>> snapshot(nodes_.begin(), nodes_.end());
  // Sorting by page id makes the order of merges independent of how nodes_ is ordered.
  std::sort(snapshot.begin(), snapshot.end());
  for (auto& [id, n] : snapshot) {
    auto it = nodes_.find(id);
    // The pointer is compared as well as the id, since n may be gone even though its id is in use
    // again.
    if (it == nodes_.end() || it->second != n) continue;
    n->Rebalance();
  }
  for (auto& [name, child] : buckets_) child->Rebalance();
}

Result<void> Bucket::Spill() {
  for (auto& [name, child] : buckets_) {
    std::string value;
    if (child->Inlineable()) {
      // Free has to come before WriteInline: it sets the child's root to 0, and WriteInline copies
      // that header into the value.
      child->Free();
      value = child->WriteInline();
    } else {
      // This call must precede the root_node_ test below: a changed grandchild is stored in the
      // child's leaf only now, which can give a so far untouched child a root node.
      if (auto st = child->Spill(); !st) return st;
      value.assign(format::kBucketHeaderSize, '\0');
      format::Store(value.data(), child->header_);
    }
    // An untouched child keeps the value its parent already holds.
    if (child->root_node_ == nullptr) continue;

    Cursor c(this);
    c.SeekRaw(name);
    if (c.key_ != name || !c.is_bucket()) format::Corrupt("misplaced bucket header", header_.root);
    c.LeafNode()->Put(name, name, std::move(value), 0, format::kBucketLeafFlag);
  }

  if (root_node_ == nullptr) return {};
  if (auto st = root_node_->Spill(); !st) return st;
  // Splitting the old root can put a new node above it, so the topmost node is looked up again
  // before its page id is recorded.
  root_node_ = root_node_->Root();
  header_.root = root_node_->pgid;
  return {};
}

bool Bucket::Inlineable() const {
  const Node* n = root_node_;
  // Without a loaded root node nothing in the bucket itself has changed, so false leaves its
  // stored form as it is.
  if (n == nullptr || !n->is_leaf) return false;
  std::size_t size = format::kPageHeaderSize;
  // With pages of 4096 bytes the limit is 1024, and a total of exactly 1024 still fits. A nested
  // bucket among the entries rules inlining out at any size.
  std::size_t limit = tx_->db_->page_size() / 4;
  for (const Inode& in : n->inodes) {
    size += format::kLeafElementSize + in.key.size() + in.value.size();
    if ((in.flags & format::kBucketLeafFlag) != 0 || size > limit) return false;
  }
  return true;
}

// Needs a loaded root node, which Inlineable has confirmed. The buffer is sized from the node, so
// its page fits right behind the header.
std::string Bucket::WriteInline() const {
  std::string value(format::kBucketHeaderSize + root_node_->Size(), '\0');
  format::Store(value.data(), header_);
  root_node_->Write(value.data() + format::kBucketHeaderSize);
  return value;
}

void Bucket::ForEachPageNode(Pgid id, const std::function<void(PageView, Node*)>& fn) {
  PageOrNode pn = PageNode(id);
  // The parent is handed to fn before its children are read, so fn must leave the page or node
  // readable.
  fn(pn.page, pn.node);
  if (pn.node == nullptr) {
    if (pn.page.is_branch()) {
      for (std::size_t i = 0; i < pn.page.count(); ++i) ForEachPageNode(pn.page.BranchAt(i).pgid, fn);
    }
  } else if (!pn.node->is_leaf) {
    for (const Inode& in : pn.node->inodes) ForEachPageNode(in.pgid, fn);
  }
}

void Bucket::Free() {
  // An inline bucket has no pages of its own to free.
  if (header_.root == 0) return;
  ForEachPageNode(header_.root, [this](PageView page, Node* n) {
    if (n == nullptr) {
      tx_->FreePage(page.id());
    } else {
      n->Free();
    }
  });
  // Marks the bucket inline. The root node stays in memory and still supplies the content for
  // WriteInline.
  header_.root = 0;
}

}  // namespace kvr::bolt
