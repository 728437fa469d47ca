// Load: appends item files, as the dump writes them, to one folder of one
// user on the target server. Each file is sent byte for byte: no decoding,
// no conversion, no source-reference header, no check for items already
// present (loading twice appends twice).
//
// Single-threaded; one APPEND finishes before the next file is read.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "common/error.h"
#include "importer/importer.h"

namespace kvr::dumper {

// The names of loadable files, matched in full and case-sensitively.
inline constexpr std::string_view kItemFilePattern = R"(^.*-(CONTACTS|EVENTS|NOTES|TASKS)\d+\.eml$)";

// Whether a directory entry named `name` (any bytes) is loaded.
bool IsItemFileName(std::string_view name);

// The work of Load without ending the process. Lines "Skipping: <name> -
// not a PIM item (CONTACTS, EVENTS, NOTES, TASKS)" and "Importing: <name>"
// go to `out`. Entries are taken in ascending byte order of their names.
// Returns an error whose code (dumper::HaltCode) says how the process ends:
// kStop for a source directory that is missing or not a directory, a file
// that cannot be read (a matching sub-directory included) and an APPEND that
// fails; kFatal for an unreachable target; kInternal for a refused login.
// Files appended before a failure stay appended. The target connection is
// logged out however this ends.
Result<void> LoadFiles(importer::Importer& p, const std::string& username, const std::string& password,
                       const std::string& sourceDirectory, const std::string& targetFolder,
                       std::ostream& out);

// Appends the item files of `sourceDirectory` to `targetFolder` of
// `username` on the target of `p`; the failures described at LoadFiles end
// the process with status 1.
void Load(importer::Importer& p, const std::string& username, const std::string& password,
          const std::string& sourceDirectory, const std::string& targetFolder);

}  // namespace kvr::dumper
