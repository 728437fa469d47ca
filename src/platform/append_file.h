// A file opened for appending, written without user-space buffering so each
// write reaches the file at once (log files are read while the program runs).
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace kvr::platform {

class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens `path` for appending, creating it with permissions `mode` (before
  // the umask) when missing. The error text is the system's.
  static Result<AppendFile> Open(const std::string& path, int mode = 0644);

  bool is_open() const { return fd_ >= 0; }
  // Appends all of `data`; false when the system refused part of it.
  bool Write(std::string_view data);
  void Close();

 private:
  explicit AppendFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kvr::platform
