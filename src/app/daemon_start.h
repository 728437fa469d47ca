// Starting the queue daemon: a second, detached process of this program in
// batch mode.
#pragma once

#include <string>

#include "app/options.h"

namespace kvr::app {

// Starts `program` (the program path as started, made absolute against the
// current directory) with DaemonArgs(options) and does not wait for it. A
// path that cannot be made absolute is fatal ("Unable to obtain the binary
// location: %s"); a process that cannot be started is logged at error level
// and the caller carries on.
void StartDaemon(const std::string& program, const Options& options);

}  // namespace kvr::app
