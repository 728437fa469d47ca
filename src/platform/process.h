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

// The file this process runs, as the system knows it (on Linux the target
// of /proc/self/exe): absolute and independent of how the program was
// started ("kvr" found through PATH included).
Result<std::string> OwnExecutable();

// What the system shows of the process `pid`, for telling whether a process
// id written down earlier still names the same program. Each fails when the
// process does not exist or the system does not let this process look.

// Whether a process with id `pid` exists (a zombie included).
bool ProcessExists(int pid);
// The file it runs; a file deleted or replaced since it started carries the
// suffix " (deleted)".
Result<std::string> ProcessExecutable(int pid);
// Its current directory.
Result<std::string> ProcessDirectory(int pid);
// Its argument list, the program name first; empty for a zombie.
Result<std::vector<std::string>> ProcessArguments(int pid);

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

// The stack of the calling thread, one frame per entry, innermost first,
// joined by " < " ("?" for a frame without a name).
std::string CallStack();

}  // namespace kvr::platform
