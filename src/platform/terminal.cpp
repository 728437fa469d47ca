/*
 * Asks isatty whether standard output is connected to a terminal.
 */
#include "platform/terminal.h"

#include <unistd.h>

namespace kvr::platform {

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace kvr::platform
