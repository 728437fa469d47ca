// Positioned reads and writes, size, resize and sync of an open file, for
// stores that manage their own file (bolt). Errors carry the system's text
// ("No space left on device"); callers put what they were doing in front.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.h"

namespace kvr::platform {

// Opens `path` for reading and writing, close-on-exec, creating it with
// `mode` when absent. Returns the descriptor.
Result<int> OpenReadWrite(const std::string& path, int mode);
// Opens an existing file for reading only.
Result<int> OpenReadOnly(const std::string& path);
// Closes `fd`.
Result<void> CloseFile(int fd);
// The size of the open file in bytes.
Result<std::uint64_t> FileSize(int fd);
// One read of up to `n` bytes at `offset`; the number of bytes read.
Result<std::size_t> ReadAt(int fd, char* buf, std::size_t n, std::uint64_t offset);
// Writes all `n` bytes at `offset`, retrying short and interrupted writes.
Result<void> WriteAt(int fd, const char* data, std::size_t n, std::uint64_t offset);
// Sets the file's size to `size` bytes.
Result<void> Resize(int fd, std::uint64_t size);
// Flushes data and metadata (fsync), or the data and the metadata needed to
// read it back (fdatasync).
Result<void> SyncAll(int fd);
Result<void> SyncData(int fd);

}  // namespace kvr::platform
