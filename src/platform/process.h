// Process services: the program's own invocation, absolute paths and the
// start of a detached copy of the program (the queue daemon).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kvr::platform {

// The first word of the process's argument list, as the program was started
// ("./kvr", "/usr/bin/kvr", "kvr"). Empty when it cannot be determined.
std::string ProgramInvocation();

// `path` made absolute against the current directory and cleaned lexically
// ("." and ".." resolved, repeated separators folded). Fails only when the
// current directory cannot be read.
Result<std::string> AbsolutePath(std::string_view path);

// Starts `program` with the arguments `args` (not including the program
// name) as a process of its own: a new session, standard input, output and
// error on /dev/null, the current directory and environment inherited. The
// caller does not wait for it and no zombie is left behind (an intermediate
// child that exits at once is reaped here). Fails when the process cannot be
// created or `program` cannot be executed; on success returns its pid.
Result<int> StartDetached(const std::string& program, const std::vector<std::string>& args);

}  // namespace kvr::platform
