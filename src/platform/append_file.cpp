/*
 * Owns one descriptor for appending, with -1 standing for closed. Moves hand the descriptor over
 * and leave -1 behind, so one object closes it, and Close may be repeated.
 */
#include "platform/append_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace kvr::platform {

AppendFile::~AppendFile() { Close(); }

AppendFile::AppendFile(AppendFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    // The file held so far must be closed first, or its descriptor would leak.
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Result<AppendFile> AppendFile::Open(const std::string& path, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  return AppendFile(fd);
}

bool AppendFile::Write(std::string_view data) {
  if (fd_ < 0) return false;
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // After a short write only the rest is sent; bytes already written stay in the file if a later
    // round fails.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void AppendFile::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace kvr::platform
