#include "bolt/tx.h"

#include "bolt/db.h"
#include "bolt/node.h"

namespace kvr::bolt {

using format::PageView;
using format::Pgid;

Tx::Tx(DB* db) : db_(db), meta_(db->meta_) {
  ++meta_.txid;
  root_ = std::unique_ptr<Bucket>(new Bucket(this));
  root_->header_ = meta_.root;
  free_snapshot_ = db->freelist_.ids();
}

Tx::~Tx() { Rollback(); }

Bucket* Tx::GetBucket(std::string_view name) { return root_->GetBucket(name); }

Result<Bucket*> Tx::CreateBucket(std::string_view name) { return root_->CreateBucket(name); }

Result<Bucket*> Tx::CreateBucketIfNotExists(std::string_view name) {
  return root_->CreateBucketIfNotExists(name);
}

Result<void> Tx::status() const {
  if (damage_) return std::unexpected(*damage_);
  return {};
}

void Tx::Damaged(const format::Corruption& e) {
  if (!damage_) damage_ = Error{e.what(), ErrorKind::kCorruption};
}

PageView Tx::Page(Pgid id) const {
  if (auto it = pages_.find(id); it != pages_.end()) return PageView(it->second.data(), it->second.size());
  return db_->PageAt(id, meta_.pgid);
}

Result<std::pair<Pgid, char*>> Tx::Allocate(std::size_t count) {
  std::size_t page_size = db_->page_size_;
  Pgid id = db_->freelist_.Allocate(count);
  if (id == 0) {
    // Nothing free fits: take pages at the high water mark, mapping more of
    // the file first when they lie beyond the mapping.
    id = meta_.pgid;
    std::size_t min_size = (id + count + 1) * page_size;
    if (min_size >= db_->map_.size()) {
      if (auto st = db_->Mmap(min_size); !st)
        return Fail("mmap allocate error: " + st.error().message, st.error().kind);
    }
    meta_.pgid += count;
  }
  std::string& buf = pages_[id];
  buf.assign(count * page_size, '\0');
  format::Store(buf.data(), format::PageHeader{id, 0, 0, static_cast<std::uint32_t>(count - 1)});
  return std::pair<Pgid, char*>{id, buf.data()};
}

void Tx::FreePage(Pgid id) { db_->freelist_.Free(id, Page(id).overflow()); }

Node* Tx::NewNode(Bucket* bucket, bool is_leaf, Node* parent) {
  nodes_.push_back(std::make_unique<Node>(bucket, is_leaf, parent));
  return nodes_.back().get();
}

Result<void> Tx::Commit() {
  if (!open_) return Fail("tx closed", ErrorKind::kInvalidArgument);
  if (db_->options_.read_only) {
    Rollback();
    return Fail("the store is open read-only", ErrorKind::kInvalidArgument);
  }
  std::size_t page_size = db_->page_size_;
  Pgid start_pgid = meta_.pgid;
  auto fail = [this](Error e) -> Result<void> {
    Rollback();
    return std::unexpected(std::move(e));
  };
  // A call before met a damaged page: what it changed cannot be trusted.
  if (damage_) return fail(*damage_);

  // Steps 1 to 3 work in memory only; a damaged page they meet fails the
  // commit before anything is written.
  try {
    // 1. Merge the nodes that lost elements into their siblings.
    root_->Rebalance();

    // 2. Write every changed bucket to newly allocated pages (inline buckets
    //    into their parent's leaf); the replaced pages become pending free.
    if (auto st = root_->Spill(); !st) return fail(st.error());
    meta_.root.root = root_->header_.root;

    // 3. Replace the freelist page with one listing every free id, including
    //    those this transaction freed.
    FreePage(meta_.freelist);
    auto fl = Allocate(db_->freelist_.Size() / page_size + 1);
    if (!fl) return fail(fl.error());
    db_->freelist_.Write(fl->second);
    meta_.freelist = fl->first;
  } catch (const format::Corruption& e) {
    Damaged(e);
    return fail(*damage_);
  }

  // 4. When the high water mark grew, extend the file and sync it first.
  if (meta_.pgid > start_pgid) {
    if (auto st = db_->Grow((meta_.pgid + 1) * page_size); !st) return fail(st.error());
  }

  // 5. All new pages in ascending order, then sync. Until the meta below is
  //    written the file still reads as before this transaction.
  if (auto st = WritePages(); !st) return fail(st.error());

  // 6. The meta to page txid % 2, then sync. After a failure here the file
  //    may hold either meta, so this handle refuses further transactions.
  if (auto st = WriteMeta(); !st) {
    db_->poisoned_ = true;
    return fail(st.error());
  }

  db_->meta_ = meta_;
  db_->freelist_.Release();
  Close();
  return {};
}

Result<void> Tx::WritePages() {
  std::size_t page_size = db_->page_size_;
  for (const auto& [id, buf] : pages_) {  // std::map: ascending ids
    if (auto st = db_->WriteAt(IoStep::kWritePage, id, buf.data(), buf.size(), id * page_size); !st)
      return st;
  }
  return db_->Sync();
}

Result<void> Tx::WriteMeta() {
  std::size_t page_size = db_->page_size_;
  Pgid id = meta_.txid % 2;
  std::string buf(page_size, '\0');
  format::Store(buf.data(), format::PageHeader{id, format::kMetaPage, 0, 0});
  meta_.checksum = format::MetaChecksum(meta_);
  format::Store(buf.data() + format::kMetaOffset, meta_);
  if (auto st = db_->WriteAt(IoStep::kWriteMeta, id, buf.data(), buf.size(), id * page_size); !st) return st;
  return db_->Sync();
}

void Tx::Rollback() {
  if (!open_) return;
  db_->freelist_.Restore(std::move(free_snapshot_));
  Close();
}

void Tx::Close() {
  open_ = false;
  db_->tx_open_ = false;
  pages_.clear();
}

}  // namespace kvr::bolt
