#include "platform/private_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace kvr::platform {
namespace {

std::unexpected<Error> SystemFailure(const char* step, const std::string& path, int err, ErrorKind kind) {
  return Fail(std::string(step) + " " + path + ": " + std::strerror(err), kind);
}

// "<dir>/.<name>.<pid>-<n>.tmp": hidden, unique to this process and call.
std::string TemporaryName(const std::string& path) {
  static std::atomic<unsigned long> serial{0};
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".tmp";
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes all of `content`; 0, or the errno of the write that failed.
int WriteAll(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

Result<void> WritePrivateFile(const std::string& path, std::string_view content) {
  const std::string temp = TemporaryName(path);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return SystemFailure("create", temp, errno, ErrorKind::kUnavailable);
  auto fail = [&](const char* step, int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return SystemFailure(step, temp, err, ErrorKind::kIOError);
  };
  // The mode given to open is narrowed by the umask, never widened; a umask
  // that takes the owner's own rights away is put right.
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  if (const int err = WriteAll(fd, content); err != 0) return fail("write", err);
  if (::fsync(fd) != 0) return fail("fsync", errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return SystemFailure("close", temp, err, ErrorKind::kIOError);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return SystemFailure("rename", temp, err, ErrorKind::kIOError);
  }
  // The new name lasts once the directory holding it is on disk.
  const int dir = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace kvr::platform
