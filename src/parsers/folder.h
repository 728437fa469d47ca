// The folders of one server as the migration sees them: each folder with its
// path, delimiter and attributes, grouped by PIM type.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "imap/client.h"
#include "imap/response.h"

namespace kvr::parsers {

// One folder as listed by a server.
struct Folder {
  // Full path, decoded from modified UTF-7; INBOX in any case reads "INBOX".
  // The path is the folder's identity on both servers.
  std::string name;
  // Hierarchy delimiter as reported (empty for NIL).
  std::string delim;
  // The attribute atoms of the LIST reply; empty when the attribute list
  // holds anything that is not an atom.
  std::set<std::string> attrs;
  // Vendor attributes of a target folder, by upper-case name (FUID, FUSERID,
  // FTYPE); empty for source folders.
  std::map<std::string, imap::Value> zyk_attrs;
  // Set by the run when the folder's items must not be migrated.
  bool skip_import = false;

  friend bool operator==(const Folder&, const Folder&) = default;
};

// Folders by path. Folders are shared, so a mark set through one table (or
// by the run) is seen wherever the folder is held.
using FolderTable = std::map<std::string, std::shared_ptr<Folder>>;

// The folders of one server in five tables. The field names are the PIM type
// names used in log lines, in ZYKSETTYPE and as FTYPE values; their order is
// the order in which a target folder's type is looked up.
struct FolderMap {
  FolderTable tasks;
  FolderTable contacts;
  FolderTable notes;
  FolderTable events;
  FolderTable others;  // target folders without a PIM type; empty on sources

  // The table named `type` ("TASKS", ... "OTHERS"); null for any other name.
  FolderTable* Table(std::string_view type);
  const FolderTable* Table(std::string_view type) const;
};

// The type names in field order.
inline constexpr std::array<std::string_view, 5> kFolderTypes = {"TASKS", "CONTACTS", "NOTES", "EVENTS",
                                                                 "OTHERS"};

// Folder from one LIST-form reply line: Name, Delim and Attrs filled.
Folder FolderFromList(const imap::ListEntry& entry);

}  // namespace kvr::parsers
