// Directory services used by the log file series.
#pragma once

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

// The bytes of `path` up to its end or its first read error, whichever
// comes first. Fails ("open PATH: <system text>") only when the file cannot
// be opened.
Result<std::string> ReadFileUntilError(const std::string& path);

// Makes `link` a symbolic link to `target`, removing whatever `link` named
// before. The error text names the step that failed.
Result<void> ReplaceSymlink(const std::string& target, const std::string& link);

}  // namespace kvr::platform
