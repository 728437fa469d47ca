// Whether an output stream is an interactive terminal.
#pragma once

namespace kvr::platform {

// True when standard output is a terminal (not a file, a pipe or
// /dev/null).
bool StdoutIsTerminal();

}  // namespace kvr::platform
