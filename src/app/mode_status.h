// `kvr --status`: the queue of the working directory as the administrator
// wants to see it, one line per user with the outcome of its last report,
// totals per status and the daemon; `--json` prints the same as JSON. Reads
// the queue file and the reports only, never a password.
#pragma once

#include <ostream>

#include "app/modes.h"
#include "app/options.h"

namespace kvr::app {

// Prints the status of the queue in options.workingdir to `out`. Returns
// the exit status: 0, or 1 when the queue file cannot be read (the reason
// goes to `err`).
int PrintStatus(const Options& options, std::ostream& out, std::ostream& err);

// `kvr --stop`: asks the daemon of the queue in options.workingdir to end
// (SIGTERM, once its "pid" record is known to name a kvr daemon of this
// queue), then follows the record until the daemon is gone: it starts no
// further migration and lets the running ones finish and record their
// outcome. Returns 0 also when no daemon runs; 1 when the queue file
// cannot be read or the daemon cannot be signalled.
int StopDaemon(const Options& options, std::ostream& out, std::ostream& err);

// The mode handler: PrintStatus to standard output.
void RunStatus(const ModeContext& context);
void RunStop(const ModeContext& context);

}  // namespace kvr::app
