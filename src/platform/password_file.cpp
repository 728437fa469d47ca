/*
 * Takes a password from the first line of a file, checking the file's type and permissions before
 * any of its content is read.
 */
#include "platform/password_file.h"

#include "platform/directories.h"

namespace kvr::platform {

Result<std::string> ReadPasswordFile(const std::string& path) {
  using Kind = PathInfo::Kind;
  const Result<PathInfo> info = StatPath(path);
  if (!info || info->kind == Kind::kMissing) {
    return Fail("Cannot read the password file " + path + ": no such file");
  }
  if (info->kind != Kind::kRegular) return Fail("The password file " + path + " is not a regular file");
  // Mode 0640 gives 0040 here and is refused; 0600 gives 0 and passes.
  if ((info->mode & 0044u) != 0) {  // readable by the group or others
    return Fail("The password file " + path +
                " can be read by its group or other users; make it private first (chmod 600 " + path + ")");
  }
  auto content = ReadWholeFile(path);
  if (!content) return Fail("Cannot read the password file " + path);
  // Without a newline, find returns npos and substr keeps everything; empty content gives an empty
  // password, not an error.
  std::string line = content->substr(0, content->find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace kvr::platform
