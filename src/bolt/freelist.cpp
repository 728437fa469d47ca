/*
 * Moves page ids between a sorted list, from which Allocate takes runs, and a pending list, which
 * Free fills. Release merges the pending ids into the sorted list, Restore replaces that list and
 * drops them, and Write stores both as one sequence. The searches and merges rely on ids_ being
 * sorted: Read and Release establish this, and Restore takes it from its caller.
 */
#include "bolt/freelist.h"

#include <algorithm>
#include <iterator>

namespace kvr::bolt {

using format::Pgid;

void Freelist::Read(const format::PageView& page, std::size_t page_size) {
  ids_.clear();
  pending_.clear();
  pending_set_.clear();
  if ((page.flags() & format::kFreelistPage) == 0) format::Corrupt("not a freelist page", page.id());
  std::size_t span = (std::size_t{page.overflow()} + 1) * page_size;
  std::size_t at = format::kPageHeaderSize;
  std::size_t count = page.count();
  if (count == format::kFreelistCountOverflow) {
    count = format::Load<std::uint64_t>(page.data() + at);
    at += sizeof(Pgid);
  }
  // Dividing the room left, instead of multiplying the count, keeps a huge stored count from
  // overflowing. One 4096-byte page in the short form passes at most (4096 - 16) / 8 = 510 ids.
  if (count > (span - at) / sizeof(Pgid)) format::Corrupt("freelist larger than its pages", page.id());
  ids_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Pgid id = format::Load<Pgid>(page.data() + at + i * sizeof(Pgid));
    if (id <= 1) format::Corrupt("meta page listed as free", page.id());
    ids_.push_back(id);
  }
  std::sort(ids_.begin(), ids_.end());
}

Pgid Freelist::Allocate(std::size_t n) {
  if (n == 0) return 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    // A gap restarts the run. With free ids 3, 5, 6, 9 and n = 2, start moves to index 1 at id 5,
    // the run is complete at id 6, and 5 is returned.
    if (i == 0 || ids_[i] != ids_[i - 1] + 1) start = i;
    if (i - start + 1 == n) {
      Pgid first = ids_[start];
      ids_.erase(ids_.begin() + static_cast<std::ptrdiff_t>(start),
                 ids_.begin() + static_cast<std::ptrdiff_t>(i + 1));
      return first;
    }
  }
  return 0;
}

void Freelist::Free(Pgid id, std::uint32_t overflow) {
  if (id <= 1) format::Corrupt("cannot free a meta page", id);
  for (Pgid p = id; p <= id + overflow; ++p) {
    if (std::binary_search(ids_.begin(), ids_.end(), p) || !pending_set_.insert(p).second) {
      format::Corrupt("page freed twice", p);
    }
    pending_.push_back(p);
  }
}

std::size_t Freelist::Size() const {
  std::size_t n = Count();
  // The count word is as wide as an id, so it counts as one more: 65535 ids need 16 + 65536 * 8 =
  // 524304 bytes.
  if (n >= format::kFreelistCountOverflow) ++n;  // the count word
  return format::kPageHeaderSize + n * sizeof(Pgid);
}

void Freelist::Write(char* page) const {
  std::vector<Pgid> all;
  all.reserve(Count());
  // The merge needs sorted input, and pending_ is in the order of the Free calls; a copy is sorted
  // because Write is const.
  std::vector<Pgid> pending = pending_;
  std::sort(pending.begin(), pending.end());
  std::merge(ids_.begin(), ids_.end(), pending.begin(), pending.end(), std::back_inserter(all));

  format::Store<std::uint16_t>(page + 8, format::Load<std::uint16_t>(page + 8) | format::kFreelistPage);
  char* at = page + format::kPageHeaderSize;
  if (all.size() < format::kFreelistCountOverflow) {
    format::Store<std::uint16_t>(page + 10, static_cast<std::uint16_t>(all.size()));
  } else {
    format::Store<std::uint16_t>(page + 10, format::kFreelistCountOverflow);
    format::Store<std::uint64_t>(at, all.size());
    at += sizeof(Pgid);
  }
  if (!all.empty()) std::memcpy(at, all.data(), all.size() * sizeof(Pgid));
}

void Freelist::Release() {
  std::sort(pending_.begin(), pending_.end());
  std::vector<Pgid> merged;
  merged.reserve(ids_.size() + pending_.size());
  std::merge(ids_.begin(), ids_.end(), pending_.begin(), pending_.end(), std::back_inserter(merged));
  ids_ = std::move(merged);
  pending_.clear();
  pending_set_.clear();
}

void Freelist::Restore(std::vector<Pgid> ids) {
  ids_ = std::move(ids);
  pending_.clear();
  pending_set_.clear();
}

}  // namespace kvr::bolt
