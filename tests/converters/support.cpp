/*
 * Lists corpus files for the converter tests and searches what the code under test has logged. A
 * global test environment, registered before main runs, points the logger at one temporary
 * directory and removes it after the last test. The log search reads that same directory, so a
 * match may come from an earlier test in the process.
 */
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "logger/logger.h"
#include "support/files.h"

namespace kvr::test {
namespace {

std::filesystem::path LogDir() {
  static const std::filesystem::path dir = MakeTempDir("kvr-converter-logs");
  return dir;
}

// Sends every log line, trace included, into a fresh directory of this
// process, so tests can look for the lines a conversion wrote.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { logger::Initialize(LogDir().string(), true); }
  void TearDown() override { std::filesystem::remove_all(LogDir()); }
};

// The framework takes ownership of the object and deletes it.
[[maybe_unused]] ::testing::Environment* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

}  // namespace

std::string DataDir() { return KVR_CONVERTERS_DATA; }

std::vector<std::string> ListFiles(const std::string& dir, std::string_view extension) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().extension() == extension) {
      files.push_back(entry.path().string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

bool LogContains(std::string_view text) {
  // With an error code, a directory that cannot be opened gives an empty loop and the answer
  // false, not an exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(LogDir(), ec)) {
    if (ReadFile(entry.path().string()).find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace kvr::test
