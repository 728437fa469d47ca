// Passwords kept in files: the first line of a file only its owner may
// read. Neither the password nor any part of it appears in an error text.
#pragma once

#include <string>

#include "common/error.h"

namespace kvr::platform {

// The first line of `path` without its line end ("\n" or "\r\n"). Refuses
// a file that its group or other users may read, one that is not a regular
// file, and one that cannot be read.
Result<std::string> ReadPasswordFile(const std::string& path);

}  // namespace kvr::platform
