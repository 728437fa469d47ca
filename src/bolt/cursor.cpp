/*
 * Walks a bucket's B+tree in key order with a stack that runs from the root at the front to the
 * current leaf at the back. Each entry is either a page or a materialised node, and the node wins
 * where there is one. FirstRaw and SeekRaw build the stack, NextRaw moves it on, and KeyValue
 * copies the views at its top into the cursor, so one of the first two must run before the others.
 */
#include "bolt/cursor.h"

#include "bolt/bucket.h"
#include "bolt/node.h"
#include "bolt/tx.h"

namespace kvr::bolt {

using format::PageView;
using format::Pgid;

bool Cursor::ElemRef::is_leaf() const { return node != nullptr ? node->is_leaf : page.is_leaf(); }

std::size_t Cursor::ElemRef::count() const { return node != nullptr ? node->inodes.size() : page.count(); }

bool Cursor::KeyValue() {
  const ElemRef& r = stack_.back();
  if (r.index >= r.count()) {
    key_ = value_ = {};
    flags_ = 0;
    return false;
  }
  if (r.node != nullptr) {
    const Inode& in = r.node->inodes[r.index];
    key_ = in.key;
    value_ = in.value;
    flags_ = in.flags;
  } else {
    auto e = r.page.LeafAt(r.index);
    key_ = e.key;
    value_ = e.value;
    flags_ = e.flags;
  }
  return true;
}

namespace {

void CheckTreePage(const PageView& page) {
  if (page.valid() && !page.is_leaf() && !page.is_branch()) {
    format::Corrupt("not a leaf or branch page", page.id());
  }
}

}  // namespace

void Cursor::DescendFirst() {
  for (;;) {
    // This reference dies at the push_back below, so the child's id is read first. The descent
    // starts at the entry's current index, not at 0, which lets NextRaw use it after stepping a
    // branch.
    const ElemRef& r = stack_.back();
    if (r.is_leaf()) return;
    if (r.count() == 0) format::Corrupt("empty branch", r.page.valid() ? r.page.id() : r.node->pgid);
    Pgid id = r.node != nullptr ? r.node->inodes[r.index].pgid : r.page.BranchAt(r.index).pgid;
    auto pn = bucket_->PageNode(id);
    CheckTreePage(pn.page);
    stack_.push_back(ElemRef{pn.page, pn.node, 0});
  }
}

// First and Next are the cursor's calls from outside the store: their work
// goes through Tx::Absorb (bolt/tx.h), so a damaged page ends the walk and
// becomes the transaction's damage.
bool Cursor::First() {
  return bucket_->tx_->Absorb<bool>([this] { return FirstRaw(); }, false);
}

bool Cursor::Next() {
  return bucket_->tx_->Absorb<bool>([this] { return !stack_.empty() && NextRaw(); }, false);
}

bool Cursor::FirstRaw() {
  stack_.clear();
  auto pn = bucket_->PageNode(bucket_->header_.root);
  CheckTreePage(pn.page);
  stack_.push_back(ElemRef{pn.page, pn.node, 0});
  DescendFirst();
  // An empty first leaf is no end of the walk; NextRaw looks for a later leaf and returns false if
  // there is none.
  if (stack_.back().count() == 0) return NextRaw();
  return KeyValue();
}

bool Cursor::NextRaw() {
  for (;;) {
    std::size_t i = stack_.size();
    while (i > 0) {
      // From a leaf at index 2 of 3 under a root at 0 of 2, the leaf has no next element, so the
      // root moves to 1 and the descent enters its second child.
      ElemRef& e = stack_[i - 1];
      if (e.index + 1 < e.count()) {
        ++e.index;
        break;
      }
      --i;
    }
    if (i == 0) {
      // Past the last element: park on the end of the last leaf.
      stack_.back().index = stack_.back().count();
      return KeyValue();
    }
    stack_.resize(i);
    DescendFirst();
    if (stack_.back().count() == 0) continue;
    return KeyValue();
  }
}

// Returns false when the key belongs after the last one of its leaf, even if later leaves hold
// greater keys: the cursor stays at the insertion point. With leaves b, d and f, h, seeking e
// stops at index 2 of the first.
bool Cursor::SeekRaw(std::string_view key) {
  stack_.clear();
  Search(key, bucket_->header_.root);
  return KeyValue();
}

void Cursor::Search(std::string_view key, Pgid id) {
  auto pn = bucket_->PageNode(id);
  CheckTreePage(pn.page);
  stack_.push_back(ElemRef{pn.page, pn.node, 0});
  ElemRef& e = stack_.back();
  std::size_t count = e.count();

  // Index of the first element whose key is >= `key`.
  auto key_at = [&](std::size_t i) -> std::string_view {
    if (e.node != nullptr) return e.node->inodes[i].key;
    return e.is_leaf() ? e.page.LeafAt(i).key : e.page.BranchAt(i).key;
  };
  std::size_t lo = 0, hi = count;
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (key_at(mid) < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }

  if (e.is_leaf()) {
    e.index = lo;
    return;
  }
  if (count == 0) format::Corrupt("empty branch", e.node != nullptr ? e.node->pgid : e.page.id());
  // In a branch, follow the last child whose first key is <= `key`.
  bool exact = lo < count && key_at(lo) == key;
  // With child keys b, f and m, g finds m and steps back to f, while a stays at index 0, as no
  // child starts before it.
  if (!exact && lo > 0) --lo;
  e.index = lo;
  Pgid child = e.node != nullptr ? e.node->inodes[lo].pgid : e.page.BranchAt(lo).pgid;
  Search(key, child);
}

Node* Cursor::LeafNode() {
  const ElemRef& top = stack_.back();
  if (top.node != nullptr && top.is_leaf()) return top.node;
  Node* n = stack_.front().node;
  if (n == nullptr) n = bucket_->NodeFor(stack_.front().page.id(), nullptr);
  // The last entry is left out because its index names an element of the leaf, not a child. The
  // stack itself is not updated and may still refer to pages.
  for (std::size_t i = 0; i + 1 < stack_.size(); ++i) n = n->ChildAt(stack_[i].index);
  return n;
}

}  // namespace kvr::bolt
