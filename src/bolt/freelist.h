// The free page ids of a store: those free since earlier transactions
// (allocatable now) and those the running transaction freed (pending: the
// current meta may still reach them, so they become allocatable only after
// the commit).
#pragma once

#include <cstddef>
#include <unordered_set>
#include <vector>

#include "bolt/format.h"

namespace kvr::bolt {

class Freelist {
 public:
  // Loads the ids of a freelist page (either count form).
  void Read(const format::PageView& page, std::size_t page_size);

  // The first run of `n` consecutive free ids in ascending order, removed
  // from the free ids; 0 when there is none.
  format::Pgid Allocate(std::size_t n);

  // Marks the page `id` and its `overflow` following pages pending. Freeing a
  // page twice is an internal error (a damaged file or a bug).
  void Free(format::Pgid id, std::uint32_t overflow);

  // Free plus pending ids.
  std::size_t Count() const { return ids_.size() + pending_.size(); }
  // Bytes the freelist needs on disk (header, count word, ids).
  std::size_t Size() const;
  // Fills a zeroed page buffer of at least Size() bytes (header id and
  // overflow are the caller's): flags, count and all ids in ascending order.
  void Write(char* page) const;

  // After a commit: the pending ids become free.
  void Release();
  // After a rollback: nothing is pending and the free ids are `ids` again.
  void Restore(std::vector<format::Pgid> ids);

  const std::vector<format::Pgid>& ids() const { return ids_; }

 private:
  std::vector<format::Pgid> ids_;  // sorted
  std::vector<format::Pgid> pending_;
  std::unordered_set<format::Pgid> pending_set_;
};

}  // namespace kvr::bolt
