// Names of the machine and of the account running the process.
#pragma once

#include <string>

namespace kvr::platform {

// The machine's host name; empty when it cannot be determined.
std::string HostName();

// The login name of the account running the process; empty when it cannot
// be determined.
std::string UserName();

}  // namespace kvr::platform
