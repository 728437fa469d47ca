// A read-only reconciliation of a user's source and target: for every item
// of every source folder of an enabled type, whether the target holds a
// current copy of it. Nothing is written to either server: folders are
// opened with EXAMINE, items read with BODY.PEEK, no flag is changed and no
// folder created. Per folder it costs one FETCH of the target's
// source-reference headers and one streamed FETCH of the source items,
// converted as the migration converts them to learn their hashes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "importer/settings.h"
#include "report/report.h"

namespace kvr::importer {

struct VerifiedFolder {
  std::string path;
  std::string type;
  bool target_exists = false;                       // a target folder of the same path and type
  std::string error;                                // why the folder could not be compared, if so
  std::uint32_t items = 0;                          // source items seen
  std::uint32_t current = 0;                        // exactly one copy, with the current hash
  std::vector<std::uint32_t> stale;                 // one copy, of an older version
  std::vector<std::uint32_t> missing;               // no copy
  std::vector<std::uint32_t> duplicates;            // several copies
  std::vector<report::ItemProblem> not_migratable;  // the converters refuse them
  // {target UID, source UID} of the copies whose source item no longer
  // exists in the source folder (deleted there); they do not make the
  // folder less current.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> deleted_at_source;

  std::uint32_t Migratable() const { return items - static_cast<std::uint32_t>(not_migratable.size()); }
  bool AllCurrent() const { return error.empty() && current == Migratable(); }
};

struct Verification {
  std::string user;
  std::string source_kind;
  std::string source_version;
  std::vector<VerifiedFolder> folders;
  // {path, type} of the source folders [Migrate] include/exclude leave out:
  // not compared.
  std::vector<std::pair<std::string, std::string>> excluded;

  bool AllCurrent() const;
};

// Compares `user`'s items on the source with the target of `settings`, for
// the PIM types the settings enable. Raises (logger::Failure) when a
// connection, login or folder listing fails, as a migration does; both
// connections are logged out however it ends.
Verification Verify(const Settings& settings, const std::string& user, const std::string& password);

}  // namespace kvr::importer
