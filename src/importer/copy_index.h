// What a target folder already holds of a source folder: the copies that
// earlier runs appended, found by their source-reference header. Built from
// one FETCH of that header over the whole folder, it answers for each item
// what a per-item header search would: which target UIDs name the source
// UID, and whether the newest of them carries the item's current hash.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "imap/client.h"
#include "importer/folder_states.h"

namespace kvr::importer {

// The values of the source-reference field in `header` (lines of a message
// header, such as BODY[HEADER.FIELDS (...)] returns), unfolded, without the
// blanks around them, in the order they stand. The field name is matched
// without regard to letter case.
std::vector<std::string> SourceRefValues(std::string_view header);

// Every source UID that `value` names: each occurrence of "OUID-" (any
// letter case) followed by decimal digits and a blank, as a header search
// for "OUID-<uid> " would find it (so "OUID-71 " names 71, never 7).
std::vector<std::uint32_t> NamedSourceUids(std::string_view value);

// Kept compact (16 bytes per copy) since it holds the whole folder.
class CopyIndex {
 public:
  // Room for about `copies` copies, when the folder's size is known, up to
  // a bound: the count comes from the server.
  void Reserve(std::size_t copies) { entries_.reserve(std::min<std::size_t>(copies, std::size_t{1} << 20)); }

  // Records target item `target_uid` with the source-reference values it
  // carries.
  void Add(std::uint32_t target_uid, const std::vector<std::string>& values);

  // Target UIDs that name `source_uid`, ascending (the order of a server's
  // SEARCH reply); the last one is the current copy.
  std::vector<std::uint32_t> Copies(std::uint32_t source_uid) const;

  // Whether copy `target_uid` of `source_uid` is current: the first
  // source-reference value of the copy holds "HASH-" + `hash`, `hash` being
  // the 32 hex digits the program writes.
  bool IsCurrent(std::uint32_t source_uid, std::uint32_t target_uid, std::string_view hash) const;

  // The same for a hash given by its Fingerprint.
  bool IsCurrentPrint(std::uint32_t source_uid, std::uint32_t target_uid, std::uint64_t print) const;

  // The 64-bit fingerprint under which a copy's hash is kept (never 0).
  static std::uint64_t Fingerprint(std::string_view hash);

  // {target UID, source UID} of the copies that name only source UIDs not
  // in `present` (ascending): copies of items deleted at the source. A copy
  // that also names a present item is never among them. In target order,
  // each copy once (with the lowest absent source UID it names).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> Orphans(
      const std::vector<std::uint32_t>& present) const;

  // After a new version of `source_uid` was appended (as `target_uid`, or
  // 0 when the server did not say) and its earlier copies were given up.
  void Replace(std::uint32_t source_uid, std::uint32_t target_uid);

 private:
  // A copy of one source item: the target item that names it and a 64-bit
  // fingerprint of the 32 bytes after a "HASH-" of the target item's first
  // value (0: none). A copy whose first value holds several hashes has an
  // entry for each.
  struct Entry {
    std::uint32_t source;
    std::uint32_t target;
    std::uint64_t print;
    auto operator<=>(const Entry&) const = default;
  };
  static constexpr std::size_t kHashLength = 32;
  void Sort() const;

  mutable std::vector<Entry> entries_;  // sorted on first use
  mutable bool sorted_ = true;
  // Source UIDs whose copies were replaced in this run, with the new copy
  // (0: unknown). Items appended as new are not recorded: the source's
  // FETCH delivers each item once, and the index is asked about an item
  // only at its turn.
  std::unordered_map<std::uint32_t, std::uint32_t> replaced_;
};

// The source items one transfer saw, each with the fingerprint of its hash:
// what the re-reading of the target folder after the transfer expects to
// find there. 12 bytes an item.
class SeenItems {
 public:
  // Room for `n` items, up to a bound: the count comes from the server.
  void Reserve(std::size_t n) {
    n = std::min<std::size_t>(n, kMaxReserve);
    uids_.reserve(n);
    prints_.reserve(n);
  }
  void Add(std::uint32_t source_uid, std::string_view hash) {
    uids_.push_back(source_uid);
    prints_.push_back(CopyIndex::Fingerprint(hash));
  }
  std::size_t size() const { return uids_.size(); }
  bool empty() const { return uids_.empty(); }
  std::uint32_t uid(std::size_t k) const { return uids_[k]; }
  std::uint64_t print(std::size_t k) const { return prints_[k]; }

 private:
  static constexpr std::size_t kMaxReserve = std::size_t{1} << 20;
  std::vector<std::uint32_t> uids_;
  std::vector<std::uint64_t> prints_;
};

// Adds to `index` the copies in the folder selected (or examined) on
// `target`: one UID FETCH of every item's source-reference header, read as
// it arrives. Room for the folder's size is made first.
// `seen`, when given, gets the folder's UIDVALIDITY, the number of items
// the FETCH listed and the highest UID among them.
Result<void> ReadCopyIndex(imap::Client& target, CopyIndex& index, FolderMark* seen = nullptr);
// The same FETCH, for imap::Client::Begin, and the reader of its responses
// into `index` and `seen` (both to outlive the reading; `seen` counts from
// where it stands).
imap::Command CopyIndexCommand();
imap::ResponseHandler CopyIndexReader(CopyIndex& index, FolderMark* seen = nullptr);

}  // namespace kvr::importer
