/*
 * Thin wrappers over the descriptor calls, each turning a failure into an error with the system's
 * text. Reads and writes carry their own offset and leave the descriptor's file position alone.
 * The caller owns the descriptor from opening until CloseFile.
 */
#include "platform/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace kvr::platform {
namespace {

// Reads errno, so it must be called directly after the failed call.
std::unexpected<Error> SystemError() { return Fail(std::strerror(errno)); }

}  // namespace

Result<int> OpenReadWrite(const std::string& path, int mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return SystemError();
  return fd;
}

Result<int> OpenReadOnly(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError();
  return fd;
}

Result<void> CloseFile(int fd) {
  if (::close(fd) != 0) return SystemError();
  return {};
}

Result<std::uint64_t> FileSize(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return SystemError();
  return static_cast<std::uint64_t>(info.st_size);
}

// The result may be less than `n`, and is 0 at or past the end of the file; the caller has to
// check it.
Result<std::size_t> ReadAt(int fd, char* buf, std::size_t n, std::uint64_t offset) {
  ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(offset));
  if (r < 0) return SystemError();
  return static_cast<std::size_t>(r);
}

Result<void> WriteAt(int fd, const char* data, std::size_t n, std::uint64_t offset) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return SystemError();
    }
    // All three advance together: if 5000 of 8192 bytes at offset 4096 are written, 3192 remain
    // for offset 9096.
    data += w;
    n -= static_cast<std::size_t>(w);
    offset += static_cast<std::uint64_t>(w);
  }
  return {};
}

// Growing adds bytes that read as zero; shrinking discards the tail.
Result<void> Resize(int fd, std::uint64_t size) {
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return SystemError();
  return {};
}

Result<void> SyncAll(int fd) {
  if (::fsync(fd) != 0) return SystemError();
  return {};
}

Result<void> SyncData(int fd) {
  if (::fdatasync(fd) != 0) return SystemError();
  return {};
}

}  // namespace kvr::platform
