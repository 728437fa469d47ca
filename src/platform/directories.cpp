/*
 * Wraps the system's path calls so that failures come back as error values with the system's text.
 * The functions keep no state between calls, and those that open a descriptor or directory stream
 * close it again before returning. PathExists and SameFile give plain answers instead, with a
 * failed stat counting as false.
 */
#include "platform/directories.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace kvr::platform {

namespace {
// The code is a parameter because MakeDirectories also reports ENOTDIR where no call has set it.
std::string SystemError(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}
}  // namespace

Result<void> MakeDirectories(const std::string& path, int mode) {
  if (path.empty()) return Fail("mkdir: empty path");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SystemError("mkdir", path, ENOTDIR));
  }
  // Create each missing level from the top down.
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    // The search starts at index 1, so a leading slash is no level of its own: "/a/b" gives "/a",
    // then "/a/b".
    std::string part = pos == std::string::npos ? path : path.substr(0, pos);
    // Repeated or trailing slashes name no new level: for "a//b" the parts are "a", "a/" (skipped)
    // and "a//b".
    if (!part.empty() && part.back() != '/' && ::mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0) {
      int err = errno;
      // EEXIST is normal for the upper levels, and also covers a directory created by another
      // process in the meantime. The stat below tells a directory from a file in the way.
      if (err != EEXIST) return Fail(SystemError("mkdir", part, err));
      if (::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return Fail(SystemError("mkdir", part, ENOTDIR));
      }
    }
    if (pos == std::string::npos) break;
  }
  return {};
}

Result<std::vector<std::string>> ListDirectory(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(SystemError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it has
  // to start at zero.
  errno = 0;
  while (dirent* entry = ::readdir(d)) {
    std::string name(entry->d_name);
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  // Saved now because closedir may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(SystemError("readdirent", dir, err));
  return names;
}

Result<void> RemoveFile(const std::string& path) {
  if (::remove(path.c_str()) != 0) return Fail(SystemError("remove", path, errno));
  return {};
}

Result<void> ReplaceSymlink(const std::string& target, const std::string& link) {
  // A missing link is no error, so the first call for a name works too.
  if (::unlink(link.c_str()) != 0 && errno != ENOENT) {
    return Fail(SystemError("remove", link, errno));
  }
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    return Fail("symlink " + target + " " + link + ": " + std::strerror(errno));
  }
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Keeps the reason of the failed read, which close could overwrite.
      int err = errno;
      ::close(fd);
      return Fail("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<PathInfo> StatPath(const std::string& path) {
  struct stat st {};
  PathInfo info;
  if (::stat(path.c_str(), &st) != 0) {
    // Nothing there is an answer, not an error: info still holds its defaults, with kind kMissing.
    if (errno == ENOENT || errno == ENOTDIR) return info;
    return Fail(SystemError("stat", path, errno));
  }
  if (S_ISREG(st.st_mode)) {
    info.kind = PathInfo::Kind::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = PathInfo::Kind::kDirectory;
  } else {
    info.kind = PathInfo::Kind::kOther;
  }
  info.size = static_cast<std::uint64_t>(st.st_size);
  // Drops the file type bits and keeps the permissions with the set-user-ID, set-group-ID and
  // sticky bits.
  info.mode = static_cast<unsigned>(st.st_mode) & 07777u;
  // Widened to 64 bits before multiplying; 2 s and 5 ns give 2000000005.
  info.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return info;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  // Inode numbers are unique only within one device, so both must match.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Result<std::string> ReadFileUntilError(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // An error ends the loop just as the end of the file does, and what was read so far is
    // returned.
    if (n <= 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace kvr::platform
