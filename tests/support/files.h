// Files for tests: whole-file reading and scratch directories under the
// system's temporary directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::test {

// The whole contents of `path`, or "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// The whole contents of `path`, or nothing when it cannot be opened.
std::optional<std::string> TryReadFile(const std::filesystem::path& path);

// A new empty directory <temp>/<prefix>-XXXXXX that the caller removes.
// Throws std::runtime_error when none can be made.
std::filesystem::path MakeTempDir(std::string_view prefix);

// A directory made by MakeTempDir that is removed with all it holds when
// this object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` in this directory.
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace kvr::test
