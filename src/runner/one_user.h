// One user's migration with its report: the guarded migration of the
// one-time mode, and the reporting wrapper the daemon's jobs use as well.
#pragma once

#include <functional>
#include <string>

#include "importer/importer.h"

namespace kvr::runner {

// Runs i.Run(user, pass) with a report (RunWithReport) in `working_dir`. A
// failure that abandons the migration is logged at error level as
// "Migration for <user> failed: <text>" and swallowed, so the caller can go
// on with its next user. Does not touch the queue.
void MigrateOneUser(importer::Importer i, const std::string& user, const std::string& pass,
                    const std::string& working_dir);

// Runs `run` (the migration of `user` with `i`) with a per-user report in
// i.report() (a new one when it has none): whatever its outcome, the report is written to
// <working_dir>/reports/<user>.json and its summary logged at info level. A
// failure raised by `run` is raised again when `rethrow`. `run` must not
// throw anything but std::exception.
void RunWithReport(importer::Importer& i, const std::string& user, const std::string& working_dir,
                   const std::function<void()>& run, bool rethrow = false);

}  // namespace kvr::runner
