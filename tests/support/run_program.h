// Running a program as an administrator would, for the end-to-end tests:
// arguments, working directory and environment in; exit status and both
// output streams out.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kvr::testserver {

struct ProgramResult {
  int status = -1;  // the exit status, or 1000 + the signal that ended it
  std::string out;  // standard output
  std::string err;  // standard error
};

// How long RunProgram waits for a program: only a hung program takes that
// long, also under the sanitizers.
inline constexpr std::chrono::seconds kProgramBound{600};

// Runs `words` (the program's path first) in `cwd`, standard input from
// /dev/null, with `env` added to the environment, and waits for it. The
// output streams pass through the files `capture`/.stdout and .stderr,
// which are removed once read. A program still running kProgramBound after
// its start is killed (status 1000 + SIGKILL), and a line saying so ends
// `err`.
ProgramResult RunProgram(const std::vector<std::string>& words, const std::filesystem::path& cwd,
                         const std::filesystem::path& capture,
                         const std::map<std::string, std::string>& env = {});

}  // namespace kvr::testserver
