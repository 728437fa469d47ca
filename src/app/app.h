// The entry point of kvr: options, configuration, logging, the start-up
// checks and the dispatch to the chosen mode.
#pragma once

namespace kvr::app {

// Runs the program for the command line `argv`. Returns the exit status (0,
// 2 for an invalid command line or help, 1 for a failure that escaped the
// mode, which is then written to the error log and standard error); fatal
// checks end the process themselves (status 255 from the logger, 1 from the
// configuration and the queue file). No exception leaves it.
int Run(int argc, char** argv);

}  // namespace kvr::app
