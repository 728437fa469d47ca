/*
 * Hashes and validates meta pages and decodes the elements of leaf and branch pages. Each element
 * accessor first checks that the fixed-size element lies in the page's span, then that the bytes
 * it points at do, and only then builds views into the page. A failed check there throws through
 * Corrupt, while Validate returns its error.
 */
#include "bolt/format.h"

#include <fmt/format.h>

namespace kvr::bolt::format {

std::uint64_t Fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // The unsigned type matters: a byte above 0x7f read as a signed char would be sign-extended and
  // change the upper bits of the hash.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::uint64_t MetaChecksum(const Meta& m) {
  return Fnv1a64(std::string_view(reinterpret_cast<const char*>(&m), kMetaChecksummed));
}

Result<void> Validate(const Meta& m) {
  if (m.magic != kMagic) return Fail("invalid database", ErrorKind::kCorruption);
  if (m.version != kVersion) return Fail("version mismatch", ErrorKind::kCorruption);
  if (m.checksum != 0 && m.checksum != MetaChecksum(m)) {
    return Fail("checksum error", ErrorKind::kCorruption);
  }
  return {};
}

void Corrupt(std::string_view what, Pgid id) { throw Corruption(fmt::format("page {}: {}", id, what)); }

PageView::Leaf PageView::LeafAt(std::size_t i) const {
  std::size_t at = kPageHeaderSize + i * kLeafElementSize;
  if (i >= count() || at + kLeafElementSize > span_) Corrupt("leaf element out of range", id());
  auto e = Load<LeafElement>(data_ + at);
  // pos counts from the element, not from the page: leaf element 1 sits at 16 + 16 = 32, so a pos
  // of 40 puts its key at 72.
  std::size_t k = at + e.pos;
  if (k < at || k + e.ksize + std::size_t{e.vsize} > span_) {
    Corrupt("leaf element outside its page", id());
  }
  return Leaf{e.flags, std::string_view(data_ + k, e.ksize), std::string_view(data_ + k + e.ksize, e.vsize)};
}

PageView::Branch PageView::BranchAt(std::size_t i) const {
  std::size_t at = kPageHeaderSize + i * kBranchElementSize;
  if (i >= count() || at + kBranchElementSize > span_) Corrupt("branch element out of range", id());
  auto e = Load<BranchElement>(data_ + at);
  std::size_t k = at + e.pos;
  if (k < at || k + e.ksize > span_) Corrupt("branch element outside its page", id());
  return Branch{std::string_view(data_ + k, e.ksize), e.pgid};
}

}  // namespace kvr::bolt::format
