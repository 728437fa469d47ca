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

// The mode handler: PrintStatus to standard output.
void RunStatus(const ModeContext& context);

}  // namespace kvr::app
