// Paths on disk: directories, what a path names, whole-file reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace kvr::platform {

// Creates `path` and every missing parent with permissions `mode` (before the
// umask). Succeeds when the directory exists already.
Result<void> MakeDirectories(const std::string& path, int mode = 0755);

// The names of the entries of directory `dir` ("." and ".." left out), in no
// particular order. The error text is the system's.
Result<std::vector<std::string>> ListDirectory(const std::string& dir);

// Removes the file (or empty directory) `path`.
Result<void> RemoveFile(const std::string& path);

// The whole contents of the file at `path`; the error reads "open <path>:
// <reason>" or "read <path>: <reason>".
Result<std::string> ReadWholeFile(const std::string& path);

// Whether something (file, directory, ...) exists at `path`.
bool PathExists(const std::string& path);

// What a path names, symbolic links followed.
struct PathInfo {
  enum class Kind { kMissing, kRegular, kDirectory, kOther };
  Kind kind = Kind::kMissing;
  std::uint64_t size = 0;  // bytes
  unsigned mode = 0;       // the permission bits (07777)
  // The last change of the contents, in nanoseconds since the epoch (as
  // fine as the file system keeps it).
  std::int64_t modified_ns = 0;
};
// kMissing when nothing is at `path` (or a part of it is no directory);
// an error (the system's text) when it cannot be examined otherwise, e.g.
// for want of access to a directory on the way.
Result<PathInfo> StatPath(const std::string& path);

// Whether `a` and `b` name one file on disk (the same device and inode);
// false when either cannot be examined.
bool SameFile(const std::string& a, const std::string& b);

// The bytes of `path` up to its end or its first read error, whichever
// comes first. Fails ("open PATH: <system text>") only when the file cannot
// be opened.
Result<std::string> ReadFileUntilError(const std::string& path);

// Makes `link` a symbolic link to `target`, removing whatever `link` named
// before. The error text names the step that failed.
Result<void> ReplaceSymlink(const std::string& target, const std::string& link);

}  // namespace kvr::platform
