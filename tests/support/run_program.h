// Running a program as an administrator would, for the end-to-end tests:
// arguments, working directory and environment in; exit status and both
// output streams out.
#pragma once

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

// Runs `words` (the program's path first) in `cwd`, standard input from
// /dev/null, with `env` added to the environment, and waits for it. The
// output streams pass through the files `capture`/.stdout and .stderr,
// which are removed once read.
ProgramResult RunProgram(const std::vector<std::string>& words, const std::filesystem::path& cwd,
                         const std::filesystem::path& capture,
                         const std::map<std::string, std::string>& env = {});

}  // namespace kvr::testserver
