// The batch mode (-b): this process is the queue daemon.
#pragma once

#include "app/modes.h"

namespace kvr::app {

// Marks the process as running in the background and runs the daemon of
// the working directory (runner::Daemon::Run). The users of a CSV file are
// not used.
void RunBatch(const ModeContext& context);

}  // namespace kvr::app
