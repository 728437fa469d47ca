// Load: appends item files, as the dump writes them, to one folder of one
// user on the target server. Each file is sent byte for byte: no decoding,
// no conversion, no source-reference header, no check for items already
// present (loading twice appends twice).
//
// Single-threaded; one APPEND finishes before the next file is read.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "common/error.h"
#include "importer/session.h"

namespace kvr::dumper {

// The names of loadable files, matched in full and case-sensitively.
inline constexpr std::string_view kItemFilePattern = R"(^.*-(CONTACTS|EVENTS|NOTES|TASKS)\d+\.eml$)";

// Whether a directory entry named `name` (any bytes) is loaded.
bool IsItemFileName(std::string_view name);

// What a load did with the item files of its directory.
struct LoadTally {
  std::uint64_t items = 0;   // files whose names make them items
  std::uint64_t loaded = 0;  // appended to the target folder
};

// "Load summary: 5 item files: 2 loaded, 3 not loaded (into Restored),
// 0.2 s".
std::string LoadSummaryText(const LoadTally& tally, std::string_view target_folder, double seconds);

// Appends the item files of `source_directory` to `target_folder` of
// `username` on the target of `p`, without ending the process. Lines
// "Skipping: <name> - not a PIM item (CONTACTS, EVENTS, NOTES, TASKS)" and
// "Importing: <name>" go to `out`. Entries are taken in ascending byte order
// of their names. `tally` counts the item files and those appended; the
// files skipped (not a regular file, too large) and those left after a
// failure are the difference. Returns an error whose kind
// (dumper/halt.h) says how it is shown: kBadDirectory for a source
// directory that is missing or not a directory; kStop for a file that
// cannot be read (a matching sub-directory included) and an APPEND that
// fails; kFatal for an unreachable target; kInternal for a refused login.
// Files appended before a failure stay appended. The target connection is
// logged out however this ends.
Result<void> LoadFiles(importer::Session& p, const std::string& username, const std::string& password,
                       const std::string& source_directory, const std::string& target_folder,
                       std::ostream& out, LoadTally& tally);

}  // namespace kvr::dumper
