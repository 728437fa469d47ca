// How dump and load report what ended them. Their steps return errors whose
// code says how the text is shown and what the process's exit status is.
#pragma once

#include <ostream>
#include <string_view>

#include "common/error.h"

namespace kvr::dumper {

// kvr::Error::code values of this unit.
enum HaltCode : int {
  // The text goes to standard error with the date and time.
  kFatal = 1,
  // The text goes to standard error as it is.
  kStop = 2,
  // A raised failure (already written at error level to the log files):
  // repeated on standard error with the date and time.
  kInternal = 3,
  // The user cannot be dumped (already logged at error level); the process
  // goes on with the next user.
  kRefused = 4,
  // The load's source directory is missing or no directory: a mistake on
  // the command line, shown as kStop is; nothing was tried.
  kBadDirectory = 5,
};

// "YYYY/MM/DD hh:mm:ss <text>\n" in local time: a line of the standard
// logger.
void StdLog(std::ostream& out, std::string_view text);

// Writes the error to standard error as its code says (nothing for
// kRefused, which is in the log and on the console already).
void PrintFailure(const Error& error);

}  // namespace kvr::dumper
