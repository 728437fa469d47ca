// What the program remembers of one user between runs: for each source
// folder, the UIDVALIDITY under which its last transfer completed (every
// item it saw had exactly one current copy on the target afterwards).
//
// IMAP promises that while a folder's UIDVALIDITY stays the same, a UID
// names one message whose content never changes. So when a folder is
// selected under the UIDVALIDITY remembered for it, an item whose UID has a
// copy on the target is known to be current without reading it, and a rerun
// reads only the items that have none.
//
// With it, what both sides held at that moment: each side's message count
// and highest UID (and the target's UIDVALIDITY). A target folder found as
// it was left is not read again on a rerun: every item the source listed
// then still has its one copy there, and an item listed since has none.
//
// The state lives in <working dir>/state/<user>.json, written whole (mode
// 0600, renamed into place). A missing, unreadable or damaged file means
// "nothing is known": every folder is compared item by item, as on a first
// run, and the file is written anew.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/error.h"

namespace kvr::importer {

// What a folder held: its UIDVALIDITY, its message count and its highest
// UID (0 when empty).
struct FolderMark {
  std::uint32_t uid_validity = 0;
  std::uint32_t count = 0;
  std::uint32_t last = 0;
  bool operator==(const FolderMark&) const = default;
};

// Both sides of a folder when its transfer completed.
struct FolderContents {
  FolderMark source;
  FolderMark target;
  bool operator==(const FolderContents&) const = default;
};

class FolderStates {
 public:
  // The state file of `user` in `working_dir`.
  static std::string PathFor(const std::string& working_dir, const std::string& user);

  // The states in `file`. A missing file gives an empty set; an unreadable
  // or damaged one gives an empty set as well, and `problem` says why.
  static FolderStates Load(const std::string& file, std::string* problem = nullptr);

  // Writes the states to `file` (creating its directory, 0700).
  Result<void> Save(const std::string& file) const;

  // The UIDVALIDITY under which folder `path` was last completed.
  std::optional<std::uint32_t> CompletedUnder(const std::string& path) const;
  // What both sides held then, when it was known.
  std::optional<FolderContents> ContentsOf(const std::string& path) const;
  void Completed(const std::string& path, std::uint32_t uid_validity,
                 const std::optional<FolderContents>& contents = std::nullopt);
  // Nothing is known of `path` any more (its transfer did not complete).
  void Forget(const std::string& path);

  // Whether the states differ from those the file held when loaded: a run
  // that changed nothing leaves the file as it is.
  bool changed() const { return folders_ != loaded_folders_ || contents_ != loaded_contents_; }
  bool empty() const { return folders_.empty(); }

 private:
  std::map<std::string, std::uint32_t> folders_;
  std::map<std::string, FolderContents> contents_;
  std::map<std::string, std::uint32_t> loaded_folders_;
  std::map<std::string, FolderContents> loaded_contents_;
};

}  // namespace kvr::importer
