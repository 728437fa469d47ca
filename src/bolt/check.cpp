/*
 * Walks the pages of a bolt file from one meta and turns the first fault it meets into a
 * corruption error. The entry point bounds the high water mark by the file size; a Checker then
 * reads the freelist and descends recursively from the root bucket through branches, leaves and
 * nested buckets. Two bit vectors indexed by page id link these steps: the freelist fills one,
 * pages in use are set in the other, and claiming a page consults both, so the freelist must be
 * read before the trees. A fault makes its check return false, which unwinds the recursion while
 * the text waits in one string.
 */
#include "bolt/check.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::bolt {

using format::Load;
using format::Meta;
using format::Pgid;

namespace {

// The bytes of one page with its overflow pages, or of an inline bucket's
// leaf image.
struct Image {
  const char* data;
  // A whole number of pages for a page image, but just the rest of the value for an inline bucket,
  // so only page images may go to Claim, which divides by the page size.
  std::size_t size;
};

// Keys a subtree must hold: its first key equal to `first` (the key its
// parent's branch element holds for it) and every key below `upper`.
struct KeyBounds {
  // Unset for the top page of a bucket; CheckTree takes that as the sign that a leaf may be empty.
  std::optional<std::string_view> first;
  // Unset along the right edge of a bucket's tree, where no later sibling limits the keys.
  std::optional<std::string_view> upper;
};

// Serves a single run, as the vectors and the error text are filled on the way and not reset. It
// refers to the caller's meta and file bytes, so both must outlive it.
class Checker {
 public:
  Checker(const char* file, std::size_t file_size, std::size_t page_size, const Meta& m)
      : file_(file),
        file_size_(file_size),
        page_size_(page_size),
        meta_(m),
        reachable_(m.pgid, false),
        free_(m.pgid, false) {}

  Result<void> Run() {
    // Both vectors have meta_.pgid entries, so this needs a mark of at least 2, which
    // CheckStructure ensures. A branch element that names page 0 or 1 then meets a set bit in
    // Claim.
    reachable_[0] = reachable_[1] = true;  // the meta pages
    if (CheckFreelist() && CheckRoot()) return {};
    return Fail(error_, ErrorKind::kCorruption);
  }

 private:
  // Records the first fault; always false, so checks can return it.
  bool Fault(std::string_view where, std::string_view what) {
    // A check that returned false without coming through here would leave Run with an empty
    // message. PageImage reports its own faults, so its callers just pass the failure on.
    if (error_.empty()) error_ = fmt::format("{}: {}", where, what);
    return false;
  }
  static std::string PageName(Pgid id) { return fmt::format("page {}", id); }

  // Page `id` with its overflow pages, after checking that it lies below the
  // high water mark and within the file and carries its own id.
  std::optional<Image> PageImage(Pgid id) {
    const std::string where = PageName(id);
    if (id >= meta_.pgid) {
      Fault(where, fmt::format("beyond the high water mark {}", meta_.pgid));
      return std::nullopt;
    }
    // The product can't wrap: id is below the high water mark, which CheckStructure has held to
    // file_size / page_size.
    const std::size_t off = id * page_size_;
    if (off + page_size_ > file_size_) {
      Fault(where, "beyond the end of the file");
      return std::nullopt;
    }
    const char* head = file_ + off;
    if (Load<Pgid>(head) != id) {
      Fault(where, fmt::format("page carries another id ({})", Load<Pgid>(head)));
      return std::nullopt;
    }
    // Widened to 64 bits so that adding 1 to the largest 32-bit count doesn't wrap to 0. With id 5
    // and overflow 2 the image covers pages 5 to 7, so the high water mark must be at least 8.
    const std::uint64_t overflow = Load<std::uint32_t>(head + 12);
    if (id + overflow >= meta_.pgid || off + (overflow + 1) * page_size_ > file_size_) {
      Fault(where, fmt::format("{} overflow pages run past the high water mark {}", overflow, meta_.pgid));
      return std::nullopt;
    }
    return Image{head, (overflow + 1) * page_size_};
  }

  // Marks the pages of `image` (page `id` on) as in use.
  bool Claim(Pgid id, const Image& image) {
    // An image of 12288 bytes at page 5 with 4096-byte pages claims 5, 6 and 7. Overflow pages
    // count like the first one, so two images that merely overlap are caught too.
    for (Pgid p = id; p < id + image.size / page_size_; ++p) {
      if (reachable_[p]) return Fault(PageName(p), "referenced twice");
      if (free_[p]) return Fault(PageName(p), "in use but listed as free");
      reachable_[p] = true;
    }
    return true;
  }

  bool CheckFreelist() {
    const Pgid id = meta_.freelist;
    const std::string where = PageName(id);
    if (id < 2) return Fault(where, "a meta page is named as the freelist");
    auto image = PageImage(id);
    if (!image) return false;
    if (Load<std::uint16_t>(image->data + 8) != format::kFreelistPage) {
      return Fault(where, "not a freelist page");
    }
    // Claimed before the entries are read, so that a list naming one of its own pages finds the
    // bit set in the loop below.
    if (!Claim(id, *image)) return false;
    std::size_t at = format::kPageHeaderSize;
    std::uint64_t count = Load<std::uint16_t>(image->data + 10);
    // The 16-bit field is too small for long lists; this marker value says that the real count
    // takes the first 8-byte slot and the ids start after it.
    if (count == format::kFreelistCountOverflow) {
      if (at + sizeof(Pgid) > image->size) return Fault(where, "freelist larger than its pages");
      count = Load<std::uint64_t>(image->data + at);
      at += sizeof(Pgid);
    }
    // Dividing the space left, rather than multiplying the count, keeps a huge 64-bit count from
    // wrapping and passing the test.
    if (count > (image->size - at) / sizeof(Pgid)) return Fault(where, "freelist larger than its pages");
    for (std::uint64_t i = 0; i < count; ++i) {
      const Pgid free = Load<Pgid>(image->data + at + i * sizeof(Pgid));
      if (free < 2) return Fault(where, fmt::format("meta page {} listed as free", free));
      if (free >= meta_.pgid) {
        return Fault(where, fmt::format("free page {} beyond the high water mark {}", free, meta_.pgid));
      }
      if (reachable_[free]) return Fault(where, fmt::format("its own page {} listed as free", free));
      if (free_[free]) return Fault(where, fmt::format("page {} listed as free twice", free));
      free_[free] = true;
    }
    return true;
  }

  bool CheckRoot() {
    // Root 0 would mean an inline bucket, but the meta has no value around its header that could
    // hold the leaf image.
    if (meta_.root.root < 2) return Fault("meta", "the root bucket names no page of its own");
    return CheckTree(meta_.root.root, KeyBounds{}, 1);
  }

  // The subtree whose top page is `id`; `bounds` unset for a bucket's root.
  bool CheckTree(Pgid id, const KeyBounds& bounds, int depth) {
    const std::string where = PageName(id);
    if (depth > kMaxCheckDepth) return Fault(where, "trees and buckets nested too deeply");
    auto image = PageImage(id);
    // The page is claimed before its children are visited, so a branch that leads back to a page
    // above it stops at the second visit instead of recursing on.
    if (!image || !Claim(id, *image)) return false;
    const bool root = !bounds.first.has_value();
    switch (Load<std::uint16_t>(image->data + 8)) {
      case format::kLeafPage:
        return CheckLeaf(*image, where, bounds, root, depth);
      case format::kBranchPage:
        return CheckBranch(*image, where, bounds, depth);
      default:
        return Fault(where, fmt::format("not a leaf or branch page (flags {:#x})",
                                        Load<std::uint16_t>(image->data + 8)));
    }
  }

  // Keys of one page: not empty, strictly ascending, the first one equal to
  // bounds.first when that is set, all below bounds.upper.
  bool CheckKey(std::string_view where, std::size_t i, std::string_view key,
                std::optional<std::string_view>& previous, const KeyBounds& bounds) {
    if (key.empty()) return Fault(where, fmt::format("element {} has an empty key", i));
    if (i == 0 && bounds.first && key != *bounds.first) {
      return Fault(where, "its first key differs from the key its parent holds for it");
    }
    if (previous && key <= *previous) return Fault(where, fmt::format("element {} is out of key order", i));
    // The upper bound is the first key of the next sibling, so keys that ascend within each page
    // also ascend from one page to the next.
    if (bounds.upper && key >= *bounds.upper) {
      return Fault(where, fmt::format("element {} is out of key order with the next page", i));
    }
    previous = key;
    return true;
  }

  // The element array of `count` 16-byte elements must fit in the image.
  bool ElementsFit(const Image& image, std::string_view where, std::size_t count) {
    // Leaf and branch pages share this test, which relies on both element kinds having the same
    // size.
    if (format::kPageHeaderSize + count * format::kLeafElementSize > image.size) {
      return Fault(where, fmt::format("{} elements do not fit in the page", count));
    }
    return true;
  }

  bool CheckLeaf(const Image& image, std::string_view where, const KeyBounds& bounds, bool may_be_empty,
                 int depth) {
    const std::size_t count = Load<std::uint16_t>(image.data + 10);
    if (count == 0 && !may_be_empty) return Fault(where, "empty leaf page below a branch");
    if (!ElementsFit(image, where, count)) return false;
    std::optional<std::string_view> previous;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = format::kPageHeaderSize + i * format::kLeafElementSize;
      const auto e = Load<format::LeafElement>(image.data + at);
      if ((e.flags & ~format::kBucketLeafFlag) != 0) {
        return Fault(where, fmt::format("leaf element {} has unknown flags {:#x}", i, e.flags));
      }
      // The position counts from the element itself, not from the page start. An element at offset
      // 48 with pos 40, ksize 3 and vsize 5 has its key at 88 and its value at 91, and the image
      // must be at least 96 bytes long.
      const std::size_t key = at + e.pos;
      if (key + e.ksize + std::size_t{e.vsize} > image.size) {
        return Fault(where, fmt::format("leaf element {} outside its page", i));
      }
      if (!CheckKey(where, i, std::string_view(image.data + key, e.ksize), previous, bounds)) return false;
      if ((e.flags & format::kBucketLeafFlag) != 0) {
        const std::string_view value(image.data + key + e.ksize, e.vsize);
        // A nested bucket starts with fresh bounds, since its keys are unrelated to those around
        // it, but it goes on with the depth count.
        if (!CheckBucket(value, fmt::format("{}, bucket of element {}", where, i), depth + 1)) return false;
      }
    }
    return true;
  }

  bool CheckBranch(const Image& image, std::string_view where, const KeyBounds& bounds, int depth) {
    const std::size_t count = Load<std::uint16_t>(image.data + 10);
    if (count == 0) return Fault(where, "empty branch page");
    if (!ElementsFit(image, where, count)) return false;
    struct Child {
      std::string_view key;
      Pgid pgid;
    };
    // Keys are collected and checked before any child is visited, because each child needs the key
    // of the next one as its upper bound.
    std::vector<Child> children;
    children.reserve(count);
    std::optional<std::string_view> previous;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = format::kPageHeaderSize + i * format::kBranchElementSize;
      const auto e = Load<format::BranchElement>(image.data + at);
      const std::size_t key = at + e.pos;
      if (key + e.ksize > image.size)
        return Fault(where, fmt::format("branch element {} outside its page", i));
      const std::string_view k(image.data + key, e.ksize);
      if (!CheckKey(where, i, k, previous, bounds)) return false;
      children.push_back({k, e.pgid});
    }
    for (std::size_t i = 0; i < children.size(); ++i) {
      // With keys b, f and m and an upper bound of t, the children must start at b, f and m and
      // stay below f, m and t. The last child inherits the bound of this branch, which is unset on
      // the right edge.
      KeyBounds child{children[i].key, i + 1 < children.size() ? children[i + 1].key : bounds.upper};
      if (!CheckTree(children[i].pgid, child, depth + 1)) return false;
    }
    return true;
  }

  // A bucket element's value: the bucket header, then either the leaf image
  // of an inline bucket or nothing (the bucket has pages of its own).
  bool CheckBucket(std::string_view value, const std::string& where, int depth) {
    if (depth > kMaxCheckDepth) return Fault(where, "trees and buckets nested too deeply");
    if (value.size() < format::kBucketHeaderSize) {
      return Fault(where, fmt::format("bucket value of {} bytes is shorter than its header", value.size()));
    }
    const auto header = Load<format::BucketHeader>(value.data());
    // A non-zero root means the bucket has pages of its own, which CheckTree claims; an inline
    // image lies in pages already claimed with the leaf around it.
    if (header.root != 0) {
      if (header.root < 2) return Fault(where, "the bucket's root is a meta page");
      return CheckTree(header.root, KeyBounds{}, depth);
    }
    const Image image{value.data() + format::kBucketHeaderSize, value.size() - format::kBucketHeaderSize};
    const std::string inline_where = where + " (inline)";
    if (image.size < format::kPageHeaderSize) return Fault(inline_where, "shorter than a page header");
    // An inline leaf has no page of its own: id and overflow are 0.
    if (Load<Pgid>(image.data) != 0 || Load<std::uint32_t>(image.data + 12) != 0 ||
        Load<std::uint16_t>(image.data + 8) != format::kLeafPage) {
      return Fault(inline_where, "not an inline leaf");
    }
    return CheckLeaf(image, inline_where, KeyBounds{}, true, depth);
  }

  const char* file_;
  std::size_t file_size_;
  std::size_t page_size_;
  const Meta& meta_;
  std::vector<bool> reachable_;
  std::vector<bool> free_;
  std::string error_;
};

}  // namespace

Result<void> CheckStructure(const char* file, std::size_t file_size, std::size_t page_size, const Meta& m) {
  // The zero test guards the division. A file of 16384 bytes with 4096-byte pages allows a mark of
  // at most 4, and this bound also limits the size of the Checker's vectors.
  if (page_size == 0 || m.pgid > file_size / page_size) {
    return Fail(fmt::format("meta: high water mark {} beyond the end of the file", m.pgid),
                ErrorKind::kCorruption);
  }
  if (m.pgid < 2) {
    return Fail(fmt::format("meta: high water mark {} below the meta pages", m.pgid), ErrorKind::kCorruption);
  }
  return Checker(file, file_size, page_size, m).Run();
}

}  // namespace kvr::bolt
