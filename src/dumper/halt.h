// How dump and load end the process. Their steps return errors whose code
// says how the process ends; Dump and Load hand such an error to Halt.
#pragma once

#include <ostream>
#include <string_view>

#include "common/error.h"

namespace kvr::dumper {

// kvr::Error::code values of this unit.
enum HaltCode : int {
  // The text goes to standard error with the date and time; exit status 1.
  kFatal = 1,
  // The text goes to standard error as it is; exit status 1.
  kStop = 2,
  // A raised failure (already written at error level to the log files):
  // repeated on standard error with the date and time; exit status 1.
  kInternal = 3,
  // The user cannot be dumped (already logged at error level); the process
  // goes on with the next user.
  kRefused = 4,
};

// "YYYY/MM/DD hh:mm:ss <text>\n" in local time: a line of the standard
// logger.
void StdLog(std::ostream& out, std::string_view text);

// Writes the error as its code says and ends the process with status 1.
[[noreturn]] void Halt(const Error& error);

}  // namespace kvr::dumper
