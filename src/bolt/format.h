// The on-disk form of the store: page header, meta, leaf and branch
// elements, bucket header and freelist, byte for byte. Every integer is
// little-endian; the structures below mirror the file exactly and are read
// and written only through Load/Store (memcpy), because elements inside an
// inline bucket value sit at arbitrary, unaligned offsets.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "common/error.h"

namespace kvr::bolt::format {

static_assert(std::endian::native == std::endian::little,
              "the file layout is little-endian and is mapped as is");

using Pgid = std::uint64_t;
using Txid = std::uint64_t;

// Page flags.
inline constexpr std::uint16_t kBranchPage = 0x01;
inline constexpr std::uint16_t kLeafPage = 0x02;
inline constexpr std::uint16_t kMetaPage = 0x04;
inline constexpr std::uint16_t kFreelistPage = 0x10;

// Leaf element flag: the value is a bucket.
inline constexpr std::uint32_t kBucketLeafFlag = 0x01;

inline constexpr std::uint32_t kMagic = 0xED0CDAED;
inline constexpr std::uint32_t kVersion = 2;

// A freelist page whose count holds this value keeps the real count in the
// first u64 after the header.
inline constexpr std::uint16_t kFreelistCountOverflow = 0xFFFF;

// Limits of keys, values and elements per page.
inline constexpr std::size_t kMaxKeySize = 32768;
inline constexpr std::size_t kMaxValueSize = (std::size_t{1} << 31) - 2;
inline constexpr std::size_t kMaxElementsPerPage = 0xFFFF;

struct PageHeader {
  Pgid id;
  std::uint16_t flags;
  std::uint16_t count;
  std::uint32_t overflow;
};
static_assert(sizeof(PageHeader) == 16);
static_assert(offsetof(PageHeader, id) == 0);
static_assert(offsetof(PageHeader, flags) == 8);
static_assert(offsetof(PageHeader, count) == 10);
static_assert(offsetof(PageHeader, overflow) == 12);
inline constexpr std::size_t kPageHeaderSize = sizeof(PageHeader);

struct BucketHeader {
  Pgid root;  // 0: the bucket is inline, its leaf follows this header
  std::uint64_t sequence;
};
static_assert(sizeof(BucketHeader) == 16);
static_assert(offsetof(BucketHeader, root) == 0);
static_assert(offsetof(BucketHeader, sequence) == 8);
inline constexpr std::size_t kBucketHeaderSize = sizeof(BucketHeader);

// The meta sits at kMetaOffset of pages 0 and 1.
struct Meta {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t page_size;
  std::uint32_t flags;
  BucketHeader root;
  Pgid freelist;
  Pgid pgid;  // high water mark: one more than the highest page in use
  Txid txid;
  std::uint64_t checksum;  // FNV-1a 64 over every field before it
};
static_assert(sizeof(Meta) == 64);
static_assert(offsetof(Meta, magic) == 0);
static_assert(offsetof(Meta, version) == 4);
static_assert(offsetof(Meta, page_size) == 8);
static_assert(offsetof(Meta, flags) == 12);
static_assert(offsetof(Meta, root) == 16);
static_assert(offsetof(Meta, freelist) == 32);
static_assert(offsetof(Meta, pgid) == 40);
static_assert(offsetof(Meta, txid) == 48);
static_assert(offsetof(Meta, checksum) == 56);
inline constexpr std::size_t kMetaOffset = kPageHeaderSize;
inline constexpr std::size_t kMetaChecksummed = offsetof(Meta, checksum);

struct LeafElement {
  std::uint32_t flags;
  std::uint32_t pos;  // from the start of this element to its key
  std::uint32_t ksize;
  std::uint32_t vsize;
};
static_assert(sizeof(LeafElement) == 16);
static_assert(offsetof(LeafElement, flags) == 0);
static_assert(offsetof(LeafElement, pos) == 4);
static_assert(offsetof(LeafElement, ksize) == 8);
static_assert(offsetof(LeafElement, vsize) == 12);
inline constexpr std::size_t kLeafElementSize = sizeof(LeafElement);

struct BranchElement {
  std::uint32_t pos;  // from the start of this element to its key
  std::uint32_t ksize;
  Pgid pgid;
};
static_assert(sizeof(BranchElement) == 16);
static_assert(offsetof(BranchElement, pos) == 0);
static_assert(offsetof(BranchElement, ksize) == 4);
static_assert(offsetof(BranchElement, pgid) == 8);
inline constexpr std::size_t kBranchElementSize = sizeof(BranchElement);

template <class T>
T Load(const char* at) {
  T v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

template <class T>
void Store(char* at, const T& v) {
  std::memcpy(at, &v, sizeof v);
}

// FNV-1a, 64 bits.
std::uint64_t Fnv1a64(std::string_view bytes);

// The checksum a meta must carry: the hash of its first 56 bytes.
std::uint64_t MetaChecksum(const Meta& m);

// The kinds of the store's errors (kvr::ErrorKind):
//   kCorruption       the file is no sound queue file: "invalid database",
//                     "version mismatch", "checksum error", "file size too
//                     small", a damaged page ("page 7: ...")
//   kIOError          a failed system call (the text names it), a mapping
//                     that cannot be made ("mmap too large")
//   kInvalidArgument  a call that cannot be done: "key required", "key too
//                     large", "value too large", "incompatible value",
//                     "bucket name required", "tx closed"
//   kAlreadyExists    "bucket already exists"
// Other errors (a transaction already open, a failed commit that poisoned
// the handle) are kUnspecified.

// Checks a meta in the order magic, version, checksum (a checksum of 0 is
// not checked).
Result<void> Validate(const Meta& m);

// A read-only view of one page (with its overflow pages) in memory. The
// bytes are borrowed: the view is valid while the mapping or buffer it
// points into is. Accessors check that what they read lies within the
// page's span and throw Corruption on a page that does not, so a damaged
// page cannot make the store read out of bounds. (DB::Open checks every
// page a file's meta reaches before the store reads any, so on pages of the
// file these checks are the second line of defence.)
class PageView {
 public:
  PageView() = default;
  // `span` is the number of bytes that belong to the page.
  PageView(const char* data, std::size_t span) : data_(data), span_(span) {}

  const char* data() const { return data_; }
  bool valid() const { return data_ != nullptr; }
  Pgid id() const { return Load<Pgid>(data_); }
  std::uint16_t flags() const { return Load<std::uint16_t>(data_ + 8); }
  std::uint16_t count() const { return Load<std::uint16_t>(data_ + 10); }
  std::uint32_t overflow() const { return Load<std::uint32_t>(data_ + 12); }
  bool is_leaf() const { return (flags() & kLeafPage) != 0; }
  bool is_branch() const { return (flags() & kBranchPage) != 0; }

  struct Leaf {
    std::uint32_t flags;
    std::string_view key;
    std::string_view value;
  };
  struct Branch {
    std::string_view key;
    Pgid pgid;
  };
  Leaf LeafAt(std::size_t i) const;
  Branch BranchAt(std::size_t i) const;

 private:
  const char* data_ = nullptr;
  std::size_t span_ = 0;
};

// A damaged page met while reading or changing the trees. It is the store's
// own: raised deep in a page read, it never leaves the store's API. DB::Open,
// DB::Update and Tx::Commit turn it into a kCorruption error; the calls on a
// transaction, its buckets and its cursors keep it as the transaction's
// damage (Tx::status). Only code that reads a PageView itself (the store's
// units, tests of the layout) meets it as an exception.
class Corruption : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws Corruption with the text "page <id>: <what>".
[[noreturn]] void Corrupt(std::string_view what, Pgid id);

}  // namespace kvr::bolt::format
