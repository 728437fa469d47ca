#include "bolt/db.h"

#include "bolt/check.h"
#include "bolt/node.h"
#include "platform/file.h"
#include "platform/file_lock.h"

namespace kvr::bolt {

using format::Meta;
using format::PageView;
using format::Pgid;

namespace {

constexpr std::size_t kMaxMapSize = 0xFFFFFFFFFFFF;  // 2^48 - 1
constexpr std::size_t kMaxMmapStep = std::size_t{1} << 30;
// Once the mapping reaches this size the file grows in steps of it.
constexpr std::size_t kAllocSize = std::size_t{16} << 20;
// The meta page names no freelist (stores that keep it only in memory).
constexpr Pgid kNoFreelist = ~Pgid{0};

// A failed file operation: what was being done and the system's text.
Error SysError(std::string_view what, const Error& system) {
  return Error{std::string(what) + ": " + system.message, ErrorKind::kIOError};
}

bool SanePageSize(std::uint32_t p) { return p >= 512 && p <= 65536 && (p & (p - 1)) == 0; }

Meta MetaAt(const char* page) { return format::Load<Meta>(page + format::kMetaOffset); }

}  // namespace

Result<std::unique_ptr<DB>> DB::Open(const std::string& path, Options options) {
  auto db = std::unique_ptr<DB>(new DB());
  db->path_ = path;
  db->options_ = std::move(options);
  // Owner-only: the store holds passwords.
  const bool read_only = db->options_.read_only;
  auto fd = read_only ? platform::OpenReadOnly(path) : platform::OpenReadWrite(path, 0600);
  if (!fd) return std::unexpected(SysError("open " + path, fd.error()));
  db->fd_ = *fd;
  auto locked = read_only ? platform::LockShared(db->fd_, db->options_.on_lock_wait)
                          : platform::LockExclusive(db->fd_, db->options_.on_lock_wait);
  if (!locked) return std::unexpected(locked.error());
  db->page_size_ = platform::PageSize();

  auto file_size = platform::FileSize(db->fd_);
  if (!file_size) return std::unexpected(SysError("stat", file_size.error()));
  if (*file_size == 0 && read_only) return Fail("file size too small", ErrorKind::kCorruption);
  if (*file_size == 0) {
    if (auto st = db->Init(); !st) return std::unexpected(st.error());
  } else {
    // The page size is the one the file was made with, when its first meta
    // can tell.
    char buf[4096];
    auto n = platform::ReadAt(db->fd_, buf, sizeof buf, 0);
    if (n && *n == sizeof buf) {
      Meta m = MetaAt(buf);
      if (format::Validate(m) && SanePageSize(m.page_size)) db->page_size_ = m.page_size;
    }
  }

  if (auto st = db->Mmap(0); !st) return std::unexpected(st.error());

  // Either meta may be damaged (a torn write); the valid one with the higher
  // txid is current.
  Meta m0 = MetaAt(db->map_.data());
  Meta m1 = MetaAt(db->map_.data() + db->page_size_);
  auto v0 = format::Validate(m0);
  auto v1 = format::Validate(m1);
  if (!v0 && !v1) return std::unexpected(v0.error());
  if (v0 && v1) {
    db->meta_ = m1.txid > m0.txid ? m1 : m0;
  } else {
    db->meta_ = v0 ? m0 : m1;
  }
  if (db->meta_.page_size != db->page_size_ || db->meta_.freelist == kNoFreelist ||
      db->meta_.pgid > db->file_size_ / db->page_size_) {
    return Fail("invalid database", ErrorKind::kCorruption);
  }

  // Nothing below reads a page of the file before the whole structure the
  // meta reaches has been found sound.
  if (auto st = CheckStructure(db->map_.data(), std::min(db->map_.size(), db->file_size_), db->page_size_,
                               db->meta_);
      !st) {
    return std::unexpected(st.error());
  }
  try {
    db->freelist_.Read(db->PageAt(db->meta_.freelist, db->meta_.pgid), db->page_size_);
  } catch (const format::Corruption& e) {
    return Fail(e.what(), ErrorKind::kCorruption);
  }
  return db;
}

DB::~DB() {
  tx_open_ = false;  // a transaction that outlives its store is the caller's bug
  (void)Close();
}

Result<void> DB::Close() {
  if (fd_ < 0) return {};
  if (tx_open_) return Fail("a transaction is still open");
  map_.Reset();
  auto st = platform::UnlockFile(fd_);
  if (auto c = platform::CloseFile(fd_); !c && st) st = std::unexpected(SysError("close", c.error()));
  fd_ = -1;
  return st;
}

Result<void> DB::Init() {
  // Two metas (txids 0 and 1), an empty freelist and an empty root leaf.
  std::string buf(page_size_ * 4, '\0');
  for (Pgid i = 0; i < 2; ++i) {
    char* p = buf.data() + i * page_size_;
    format::Store(p, format::PageHeader{i, format::kMetaPage, 0, 0});
    Meta m{};
    m.magic = format::kMagic;
    m.version = format::kVersion;
    m.page_size = static_cast<std::uint32_t>(page_size_);
    m.root = format::BucketHeader{3, 0};
    m.freelist = 2;
    m.pgid = 4;
    m.txid = i;
    m.checksum = format::MetaChecksum(m);
    format::Store(p + format::kMetaOffset, m);
  }
  format::Store(buf.data() + 2 * page_size_, format::PageHeader{2, format::kFreelistPage, 0, 0});
  format::Store(buf.data() + 3 * page_size_, format::PageHeader{3, format::kLeafPage, 0, 0});
  if (auto st = WriteAt(IoStep::kWritePage, 0, buf.data(), buf.size(), 0); !st) return st;
  if (auto st = Sync(); !st) return st;
  file_size_ = buf.size();
  return {};
}

Result<std::size_t> DB::MmapSize(std::size_t size) const {
  for (unsigned i = 15; i <= 30; ++i) {
    if (size <= (std::size_t{1} << i)) return std::size_t{1} << i;
  }
  if (size > kMaxMapSize) return Fail("mmap too large", ErrorKind::kIOError);
  std::size_t sz = size;
  if (std::size_t rem = sz % kMaxMmapStep; rem > 0) sz += kMaxMmapStep - rem;
  if (sz % page_size_ != 0) sz = (sz / page_size_ + 1) * page_size_;
  return std::min(sz, kMaxMapSize);
}

Result<void> DB::Mmap(std::size_t min_size) {
  auto stat_size = platform::FileSize(fd_);
  if (!stat_size) return std::unexpected(SysError("mmap stat error", stat_size.error()));
  auto file_size = static_cast<std::size_t>(*stat_size);
  if (file_size < page_size_ * 2) return Fail("file size too small", ErrorKind::kCorruption);
  auto size = MmapSize(std::max(file_size, min_size));
  if (!size) return std::unexpected(size.error());
  auto m = platform::Mapping::Map(fd_, *size);
  if (!m) return Fail(m.error().message, ErrorKind::kIOError);
  map_ = std::move(*m);
  file_size_ = std::max(file_size_, file_size);
  return {};
}

Result<void> DB::Grow(std::size_t size) {
  if (size <= file_size_) return {};
  // Small stores grow to the mapping size, large ones in fixed steps, so
  // that the file is not extended on every commit.
  if (map_.size() < kAllocSize) {
    size = map_.size();
  } else {
    size += kAllocSize;
  }
  if (auto st = Hook(IoStep::kGrow, 0); !st) return st;
  if (auto r = platform::Resize(fd_, size); !r)
    return std::unexpected(SysError("file resize error", r.error()));
  if (auto st = Hook(IoStep::kSync, 0); !st) return st;
  if (auto r = platform::SyncAll(fd_); !r) return std::unexpected(SysError("file sync error", r.error()));
  file_size_ = size;
  return {};
}

Result<void> DB::Hook(IoStep step, Pgid pgid) {
  if (options_.before_io) return options_.before_io(step, pgid);
  return {};
}

Result<void> DB::WriteAt(IoStep step, Pgid pgid, const char* data, std::size_t n, std::uint64_t offset) {
  if (auto st = Hook(step, pgid); !st) return st;
  if (auto w = platform::WriteAt(fd_, data, n, offset); !w)
    return std::unexpected(SysError("write error", w.error()));
  return {};
}

Result<void> DB::Sync() {
  if (auto st = Hook(IoStep::kSync, 0); !st) return st;
  if (auto r = platform::SyncData(fd_); !r) return std::unexpected(SysError("sync error", r.error()));
  return {};
}

PageView DB::PageAt(Pgid id, Pgid high_water) const {
  if (id >= high_water) format::Corrupt("page beyond the high water mark", id);
  std::size_t off = id * page_size_;
  std::size_t limit = std::min(map_.size(), file_size_);
  if (off + page_size_ > limit) format::Corrupt("page beyond the end of the file", id);
  PageView head(map_.data() + off, page_size_);
  std::size_t span = (std::size_t{head.overflow()} + 1) * page_size_;
  if (off + span > limit || id + head.overflow() >= high_water) {
    format::Corrupt("page overflows the file", id);
  }
  if (head.id() != id) format::Corrupt("page carries another id", id);
  return PageView(map_.data() + off, span);
}

Result<std::unique_ptr<Tx>> DB::Begin() {
  if (fd_ < 0) return Fail("database not open");
  if (tx_open_) return Fail("a transaction is already open");
  if (poisoned_) return Fail("a commit failed while writing its meta page; reopen the database");
  tx_open_ = true;
  return std::unique_ptr<Tx>(new Tx(this));
}

Result<void> DB::Update(const std::function<Result<void>(Tx&)>& fn) {
  auto tx = Begin();
  if (!tx) return std::unexpected(tx.error());
  try {
    if (auto st = fn(**tx); !st) {
      (*tx)->Rollback();
      // A read that has no error to give (Get, GetBucket) may have met a
      // damaged page and made `fn` fail: the damage is the error then.
      if (auto damage = (*tx)->status(); !damage) return damage;
      return st;
    }
  } catch (const format::Corruption& e) {
    // The calls on the transaction keep a damaged page as its damage; this
    // is one `fn` met reading a format::PageView itself.
    (*tx)->Rollback();
    return Fail(e.what(), ErrorKind::kCorruption);
  }
  return (*tx)->Commit();
}

}  // namespace kvr::bolt
