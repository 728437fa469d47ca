// The guarded single migration of the one-time mode.
#pragma once

#include <functional>
#include <string>

#include "importer/importer.h"

namespace kvr::runner {

// Runs i.Run(user, pass). A failure that abandons the migration is logged at
// error level as "Migration for <user> failed: <text>" and swallowed, so
// the caller can go on with its next user. Does not touch the queue.
void Runonce(importer::Importer i, const std::string& user, const std::string& pass);

// Runs `run` (the migration of `user` with `i`) with a per-user report in
// i.Report: whatever its outcome, the report is written to
// WorkingDir/reports/<user>.json and its summary logged at info level. A
// failure raised by `run` is raised again when `rethrow`. `run` must not
// throw anything but std::exception.
void RunReported(importer::Importer& i, const std::string& user, const std::function<void()>& run,
                 bool rethrow = false);

}  // namespace kvr::runner
