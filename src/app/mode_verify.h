// `kvr --verify`: a read-only check, for one user or every user of the CSV
// file, that the target holds a current copy of every source item that can
// be migrated. Prints a table per folder and the totals, writes
// <workingdir>/reports/<user>.verify.json, and sets the exit status 3 when
// anything is not current (or a user could not be checked), else 0.
#pragma once

#include <ostream>

#include "app/modes.h"
#include "importer/verify.h"

namespace kvr::app {

// The table of `v` as printed.
std::string VerifyTable(const importer::Verification& v);

// The JSON document of `v`.
std::string VerifyJson(const importer::Verification& v);

void RunVerify(const ModeContext& context);

}  // namespace kvr::app
