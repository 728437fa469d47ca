/*
 * Reads whole files in binary mode and makes scratch directories, which TempDir ties to the life
 * of an object. ReadFile is TryReadFile with a missing file turned into an empty string.
 */
#include "support/files.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace kvr::test {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) { return TryReadFile(path).value_or(""); }

std::optional<std::string> TryReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path MakeTempDir(std::string_view prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp writes the chosen name over the X's, so `pattern` must be a mutable buffer and holds
  // the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  return pattern;
}

TempDir::TempDir(std::string_view prefix) : path_(MakeTempDir(prefix)) {}

TempDir::~TempDir() {
  // With an error code remove_all reports failure without a filesystem_error, which must not leave
  // a destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace kvr::test
