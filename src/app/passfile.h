// Passwords that stay off the command line: `--passfile FILE` takes the
// first line of a file only its owner may read, `-p -` one line of standard
// input. Neither the password nor any part of it appears in an error text.
#pragma once

#include <istream>
#include <string>

#include "app/options.h"
#include "common/error.h"

namespace kvr::app {

// The first line of `path` without its line end ("\n" or "\r\n"). Refuses
// a file that its group or other users may read, and one that cannot be
// read.
Result<std::string> ReadPassFile(const std::string& path);

// One line of `in` without its line end; an input that ends before any
// byte is an error.
Result<std::string> ReadPasswordLine(std::istream& in);

// Puts the password of --passfile or of "-p -" (read from `in`) into
// options.password. Both at once is an error; so is --passfile with a
// password on the command line.
Result<void> ResolvePassword(Options& options, std::istream& in);

}  // namespace kvr::app
