// How dump and load report what ended them. Their steps return errors whose
// kind says how the text is shown and what the process's exit status is.
#pragma once

#include <ostream>
#include <string_view>

#include "common/error.h"

namespace kvr::dumper {

// The kinds of this unit's errors, by how they are shown.
// An unreachable source or target, folders that cannot be listed: the text
// goes to standard error with the date and time.
inline constexpr ErrorKind kFatal = ErrorKind::kUnavailable;
// A file that cannot be read, an item that cannot be written: the text goes
// to standard error as it is.
inline constexpr ErrorKind kStop = ErrorKind::kIOError;
// A raised failure (already written at error level to the log files):
// repeated on standard error with the date and time.
inline constexpr ErrorKind kInternal = ErrorKind::kAborted;
// The user cannot be dumped (already logged at error level); the process
// goes on with the next user.
inline constexpr ErrorKind kRefused = ErrorKind::kInvalidArgument;
// The load's source directory is missing or no directory: a mistake on
// the command line, shown as kStop is; nothing was tried.
inline constexpr ErrorKind kBadDirectory = ErrorKind::kNotFound;

// "YYYY/MM/DD hh:mm:ss <text>\n" in local time: a line of the standard
// logger.
void StdLog(std::ostream& out, std::string_view text);

// Writes the error to standard error as its kind says (nothing for
// kRefused, which is in the log and on the console already).
void PrintFailure(const Error& error);

}  // namespace kvr::dumper
