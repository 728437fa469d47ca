/*
 * Looks up the host name and the account name through the C library.
 */
#include "platform/names.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <vector>

namespace kvr::platform {

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf);
}

std::string UserName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // The strings of the passwd entry live in this buffer, so the name is copied out before
  // returning; sysconf may give -1, hence the fallback size.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr) {
    return {};
  }
  return std::string(found->pw_name);
}

}  // namespace kvr::platform
