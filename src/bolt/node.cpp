/*
 * Holds B+tree pages as editable nodes and turns them back into pages. Put and Del edit a node's
 * inodes; Rebalance merges nodes that deletions left too small, and Spill splits those that grew
 * too large and writes the pieces to newly allocated pages. Rebalance climbs from a node to its
 * parent, since a merge removes an entry there. Spill goes the other way, children before parents,
 * because a parent stores its children's page ids.
 */
#include "bolt/node.h"

#include <algorithm>

#include "bolt/db.h"

namespace kvr::bolt {

using format::Pgid;

namespace {

// Position of the first inode whose key is >= `key`.
std::size_t LowerBound(const std::vector<Inode>& inodes, std::string_view key) {
  auto it = std::lower_bound(inodes.begin(), inodes.end(), key,
                             [](const Inode& in, std::string_view k) { return in.key < k; });
  return static_cast<std::size_t>(it - inodes.begin());
}

// Nodes are filled to this share of a page when they are split.
constexpr double kFillPercent = 0.5;

}  // namespace

std::size_t Node::ElementSize() const {
  return is_leaf ? format::kLeafElementSize : format::kBranchElementSize;
}

std::size_t Node::Size() const {
  std::size_t sz = format::kPageHeaderSize;
  std::size_t el = ElementSize();
  for (const Inode& in : inodes) sz += el + in.key.size() + in.value.size();
  return sz;
}

// The same sum as Size, cut short once the limit is reached; a node of exactly `limit` bytes does
// not count as less.
bool Node::SizeLessThan(std::size_t limit) const {
  std::size_t sz = format::kPageHeaderSize;
  std::size_t el = ElementSize();
  for (const Inode& in : inodes) {
    sz += el + in.key.size() + in.value.size();
    if (sz >= limit) return false;
  }
  return true;
}

Node* Node::Root() {
  Node* n = this;
  while (n->parent != nullptr) n = n->parent;
  return n;
}

Node* Node::ChildAt(std::size_t index) {
  if (is_leaf) format::Corrupt("child of a leaf", pgid);
  return bucket->NodeFor(inodes[index].pgid, this);
}

// Searches by the child's recorded key, not by its first inode's: edits in the child may have
// changed the latter, while the parent still lists the former.
std::size_t Node::ChildIndex(const Node* child) const { return LowerBound(inodes, child->key); }

Node* Node::NextSibling() {
  if (parent == nullptr) return nullptr;
  std::size_t i = parent->ChildIndex(this);
  if (i + 1 >= parent->inodes.size()) return nullptr;
  return parent->ChildAt(i + 1);
}

Node* Node::PrevSibling() {
  if (parent == nullptr) return nullptr;
  std::size_t i = parent->ChildIndex(this);
  if (i == 0) return nullptr;
  return parent->ChildAt(i - 1);
}

// Finds the entry by old_key but stores new_key in it, which lets Spill update a parent when a
// child's first key has changed. If old_key is absent, a new entry goes in at its position.
// Nothing is re-sorted, so new_key must belong in that same slot.
void Node::Put(std::string_view old_key, std::string_view new_key, std::string value, Pgid child,
               std::uint32_t flags) {
  std::size_t i = LowerBound(inodes, old_key);
  bool exact = i < inodes.size() && inodes[i].key == old_key;
  if (!exact) inodes.insert(inodes.begin() + static_cast<std::ptrdiff_t>(i), Inode{});
  Inode& in = inodes[i];
  in.flags = flags;
  in.key.assign(new_key);
  in.value = std::move(value);
  in.pgid = child;
}

void Node::Del(std::string_view k) {
  std::size_t i = LowerBound(inodes, k);
  if (i >= inodes.size() || inodes[i].key != k) return;
  inodes.erase(inodes.begin() + static_cast<std::ptrdiff_t>(i));
  // Set only when an inode was really removed; Rebalance returns at once without it.
  unbalanced = true;
}

void Node::Read(const format::PageView& page) {
  pgid = page.id();
  is_leaf = page.is_leaf();
  if (!is_leaf && !page.is_branch()) format::Corrupt("not a leaf or branch page", pgid);
  inodes.clear();
  inodes.resize(page.count());
  for (std::size_t i = 0; i < inodes.size(); ++i) {
    Inode& in = inodes[i];
    if (is_leaf) {
      auto e = page.LeafAt(i);
      in.flags = e.flags;
      // Keys and values are copied, so the node stays usable independently of the page's bytes.
      in.key.assign(e.key);
      in.value.assign(e.value);
    } else {
      auto e = page.BranchAt(i);
      in.pgid = e.pgid;
      in.key.assign(e.key);
    }
    if (in.key.empty()) format::Corrupt("empty key", pgid);
  }
  if (!inodes.empty()) {
    key = inodes.front().key;
  } else {
    key.clear();
  }
}

void Node::Write(char* page) const {
  std::uint16_t flags = format::Load<std::uint16_t>(page + 8);
  flags |= is_leaf ? format::kLeafPage : format::kBranchPage;
  format::Store<std::uint16_t>(page + 8, flags);
  // This has to come before the cast below, which would silently drop the upper bits of a count
  // wider than 16 bits.
  if (inodes.size() >= format::kMaxElementsPerPage) {
    format::Corrupt("too many elements for one page", pgid);
  }
  format::Store<std::uint16_t>(page + 10, static_cast<std::uint16_t>(inodes.size()));

  std::size_t el = ElementSize();
  // Key and value bytes follow the whole element array. With two leaf elements off starts at 16 +
  // 2 * 16 = 48, so element 0 at 16 gets pos 32; if its key and value take 10 bytes, element 1 at
  // 32 gets pos 58 - 32 = 26.
  std::size_t off = format::kPageHeaderSize + el * inodes.size();
  for (std::size_t i = 0; i < inodes.size(); ++i) {
    const Inode& in = inodes[i];
    std::size_t at = format::kPageHeaderSize + i * el;
    auto pos = static_cast<std::uint32_t>(off - at);
    if (is_leaf) {
      format::Store(page + at, format::LeafElement{in.flags, pos, static_cast<std::uint32_t>(in.key.size()),
                                                   static_cast<std::uint32_t>(in.value.size())});
    } else {
      format::Store(page + at,
                    format::BranchElement{pos, static_cast<std::uint32_t>(in.key.size()), in.pgid});
    }
    std::memcpy(page + off, in.key.data(), in.key.size());
    off += in.key.size();
    if (!in.value.empty()) std::memcpy(page + off, in.value.data(), in.value.size());
    off += in.value.size();
  }
}

// Cuts pieces off the front until the rest needs no split. The pieces come out in key order, and
// the first is this node itself.
std::vector<Node*> Node::Split(std::size_t page_size) {
  std::vector<Node*> nodes;
  Node* n = this;
  for (;;) {
    auto [a, b] = n->SplitTwo(page_size);
    nodes.push_back(a);
    if (b == nullptr) break;
    n = b;
  }
  return nodes;
}

std::pair<Node*, Node*> Node::SplitTwo(std::size_t page_size) {
  constexpr std::size_t kMinKeysPerPage = 2;
  // Four elements or fewer stay together whatever their size; Spill then gives the node several
  // contiguous pages.
  if (inodes.size() <= kMinKeysPerPage * 2 || SizeLessThan(page_size)) {
    return {this, nullptr};
  }
  auto threshold = static_cast<std::size_t>(static_cast<double>(page_size) * kFillPercent);
  std::size_t split = SplitIndex(threshold);

  // A root needs a parent to hold both pieces. Its entries are added by Spill as each piece is
  // written.
  if (parent == nullptr) {
    parent = bucket->tx_->NewNode(bucket, false, nullptr);
    parent->children.push_back(this);
  }
  Node* next = bucket->tx_->NewNode(bucket, is_leaf, parent);
  parent->children.push_back(next);
  next->inodes.assign(std::make_move_iterator(inodes.begin() + static_cast<std::ptrdiff_t>(split)),
                      std::make_move_iterator(inodes.end()));
  inodes.resize(split);
  return {this, next};
}

// SplitTwo calls this with at least five inodes, so the result is at least 2 and neither piece is
// empty.
std::size_t Node::SplitIndex(std::size_t threshold) const {
  // A piece ends before the element, from the third on, that would take it
  // past the threshold; the last piece keeps at least two elements.
  constexpr std::size_t kMinKeysPerPage = 2;
  std::size_t sz = format::kPageHeaderSize;
  std::size_t index = 0;
  // With a threshold of 2048 and ten leaf elements of 500 bytes each, header included, sz grows
  // from 16 to 2016 over four elements; the fifth would make 2516, so index 4 starts the next
  // piece.
  for (std::size_t i = 0; i + kMinKeysPerPage < inodes.size(); ++i) {
    index = i;
    std::size_t el = ElementSize() + inodes[i].key.size() + inodes[i].value.size();
    if (i >= kMinKeysPerPage && sz + el > threshold) break;
    sz += el;
  }
  return index;
}

// Sorting the children reads their first inodes, so no child may be empty by then.
Result<void> Node::Spill() {
  if (spilled) return {};
  Tx* tx = bucket->tx_;
  std::size_t page_size = tx->db_->page_size();

  // Children first, in key order, so that their new page ids are in place
  // before this node is written.
  std::sort(children.begin(), children.end(),
            [](const Node* a, const Node* b) { return a->inodes.front().key < b->inodes.front().key; });
  // The loop goes by index because a child that splits appends its new sibling to this vector,
  // which may reallocate it. The loop reaches that sibling later, and its spilled flag ends the
  // call at once.
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (auto st = children[i]->Spill(); !st) return st;
  }
  children.clear();

  for (Node* n : Split(page_size)) {
    // The old page is given up rather than overwritten, as the current meta may still reach it. A
    // pgid of 0 means the node has no page yet.
    if (n->pgid > 0) {
      tx->FreePage(n->pgid);
      n->pgid = 0;
    }
    // The added page covers the remainder of the division: 5000 bytes in 4096-byte pages need 1 +
    // 1 = 2.
    auto page = tx->Allocate(n->Size() / page_size + 1);
    if (!page) return std::unexpected(page.error());
    n->pgid = page->first;
    n->Write(page->second);
    n->spilled = true;

    if (n->parent != nullptr) {
      // The parent lists the node under its old key. If a child recorded under m now begins with
      // k, the parent's entry m becomes k; with no recorded key, the first key serves as both.
      std::string old_key = n->key.empty() ? n->inodes.front().key : n->key;
      n->parent->Put(old_key, n->inodes.front().key, std::string(), n->pgid, 0);
      n->key = n->inodes.front().key;
    }
  }

  // A split made a new root above this node: it has to be written too.
  if (parent != nullptr && parent->pgid == 0) {
    children.clear();
    // The pieces just written return at once through their spilled flag, so this call goes on to
    // write the new root, splitting it if necessary.
    return parent->Spill();
  }
  return {};
}

void Node::Rebalance() {
  if (!unbalanced) return;
  unbalanced = false;

  std::size_t threshold = bucket->tx_->db_->page_size() / 4;
  // Both conditions must hold for the node to stay as it is. With 4096-byte pages the threshold is
  // 1024, so a node of 1024 bytes or less goes on to be merged.
  if (Size() > threshold && inodes.size() > MinKeys()) return;

  if (parent == nullptr) {
    // A root branch with a single child is replaced by that child.
    if (!is_leaf && inodes.size() == 1) {
      Node* child = bucket->NodeFor(inodes[0].pgid, this);
      is_leaf = child->is_leaf;
      inodes = std::move(child->inodes);
      children = std::move(child->children);
      // Children already loaded still point at the node being dissolved and have to point at the
      // root instead.
      for (const Inode& in : inodes) {
        if (auto it = bucket->nodes_.find(in.pgid); it != bucket->nodes_.end()) it->second->parent = this;
      }
      child->parent = nullptr;
      // The map entry goes before Free, which resets the pgid used as its key.
      bucket->nodes_.erase(child->pgid);
      child->Free();
    }
    return;
  }

  if (inodes.empty()) {
    // Del also marks the parent unbalanced, so the Rebalance call on it below does its work and
    // can climb as far as the root.
    parent->Del(key);
    parent->RemoveChild(this);
    bucket->nodes_.erase(pgid);
    Free();
    parent->Rebalance();
    return;
  }

  if (parent->inodes.size() < 2) format::Corrupt("branch with a single child", parent->pgid);

  // The first child merges its right sibling into itself; any other child
  // merges itself into its left sibling.
  bool use_next = parent->ChildIndex(this) == 0;
  if (use_next) {
    Node* target = NextSibling();
    // The sibling's loaded children are found through its inodes, so they move over before those
    // inodes are emptied.
    for (const Inode& in : target->inodes) {
      if (auto it = bucket->nodes_.find(in.pgid); it != bucket->nodes_.end()) {
        Node* child = it->second;
        // This must run while child->parent still names the old parent.
        child->parent->RemoveChild(child);
        child->parent = this;
        children.push_back(child);
      }
    }
    std::move(target->inodes.begin(), target->inodes.end(), std::back_inserter(inodes));
    target->inodes.clear();
    parent->Del(target->key);
    parent->RemoveChild(target);
    bucket->nodes_.erase(target->pgid);
    target->Free();
  } else {
    Node* target = PrevSibling();
    for (const Inode& in : inodes) {
      if (auto it = bucket->nodes_.find(in.pgid); it != bucket->nodes_.end()) {
        Node* child = it->second;
        child->parent->RemoveChild(child);
        child->parent = target;
        target->children.push_back(child);
      }
    }
    // The left sibling's keys all sort before this node's, so appending keeps the target in order.
    std::move(inodes.begin(), inodes.end(), std::back_inserter(target->inodes));
    inodes.clear();
    parent->Del(key);
    parent->RemoveChild(this);
    bucket->nodes_.erase(pgid);
    Free();
  }
  parent->Rebalance();
}

void Node::RemoveChild(Node* child) {
  auto it = std::find(children.begin(), children.end(), child);
  if (it != children.end()) children.erase(it);
}

// Gives up the page, not the node object. The zeroed pgid makes a second call do nothing.
void Node::Free() {
  if (pgid != 0) {
    bucket->tx_->FreePage(pgid);
    pgid = 0;
  }
}

}  // namespace kvr::bolt
