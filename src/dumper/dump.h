// Dump: writes every PIM item of one user on the source server to a local
// directory, one MIME message file per item, without converting anything
// and without touching the target.
//
// The directory is "dump_" + the local date and time at the start of the
// dump as 14 digits (dump_20240315093000), relative to the current
// directory, created with mode 0700 when it does not exist. Item n of the
// dump goes to <dir>/<user>-<TYPE><n>.eml, TYPE being NOTES, CONTACTS,
// TASKS or EVENTS; n runs over the whole dump, and an item that cannot be
// decoded uses up its number. A file holds GetMessage of the decoded item
// and is created with mode 0600.
//
// Single-threaded: one dump at a time per DumpState.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "common/error.h"
#include "importer/session.h"
#include "parsers/folder.h"
#include "platform/local_time.h"
#include "report/report.h"

namespace kvr::dumper {

// The state of the dump that is running.
struct DumpState {
  std::string dirname;           // output directory of the current dump
  std::uint64_t item_count = 0;  // number of the next file
};

// "dump_YYYYMMDDhhmmss" for `t`.
std::string DumpDirName(const platform::LocalTime& t);

// `dirname` + "/" + `username` + "-" + `folder_type` + `n` + ".eml".
std::string DumpFileName(std::string_view dirname, std::string_view username, std::string_view folder_type,
                         std::uint64_t n);

// Whether `username` may become part of a dump file name: it must not hold
// a path separator ('/' or '\'), a NUL byte (which would cut the name
// short), or be "..". Otherwise the error explains the refusal.
Result<void> CheckUsername(std::string_view username);

// Dumps one source folder of group `folder_type` on the source of `p` (already
// logged in) into state.dirname, numbering from state.item_count.
//   - SkipImport: logs "Skip import folder %s" and returns.
//   - A folder that cannot be selected read-only is logged and skipped.
//   - A response without BODY[] uses no number; one that does not decode is
//     logged at error level and uses up its number.
//   - A file that cannot be written completely is reported at error level;
//     the dump goes on with the next item.
// A file that cannot be created is an internal error: logger::Panic
// (logger::Failure is thrown once the folder's FETCH has completed, so the
// connection stays usable for LOGOUT). A lost source connection (closed,
// reset, timed out) is raised alike once the items that arrived before it
// are written; a file whose write failed is removed. What was written and
// what failed is counted in `report` when given.
void DumpFolder(DumpState& state, importer::Session& p, report::UserReport* report,
                const parsers::Folder& folder_info, std::string_view folder_type,
                const std::string& username);

// The work of Dump without ending the process. Lines of the standard logger
// ("Connected successfully to Source server", "Output to: <dir>") go to
// `console`. Returns an error whose kind (dumper/halt.h) says how it is
// shown: kRefused for a user name that cannot be used in a file name
// (logged at error level, nothing written), kFatal for an unreachable source
// or folders that cannot be listed, kInternal for a raised failure (login
// refused, dump file not creatable, source connection lost). The source connection is logged out
// however this ends. Source detection failures end the process from the
// importer.
Result<void> DumpUser(importer::Session& p, report::UserReport* report, const std::string& username,
                      const std::string& password, DumpState& state, std::ostream& console);

// "Dump summary: 12 items in 3 folders: 11 written, 1 failed (in
// dump_20240315093000), 0.4 s" for the dump `r` recorded into `dirname`
// (left out when empty); "failed" counts the items that were not written
// (not decodable, a file not written, a folder not read), and folders that
// could not be read add ", 1 folder not dumped".
std::string DumpSummaryText(const report::UserReport& r, std::string_view dirname);

}  // namespace kvr::dumper
