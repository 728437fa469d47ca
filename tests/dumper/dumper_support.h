// Shared pieces of the dump and load tests: an in-process IMAP test server,
// a session pointing at it, a scratch directory, and the log written by
// the program.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "importer/session.h"
#include "support/files.h"
#include "support/test_server.h"

namespace kvr::dumper::testing {

namespace fs = std::filesystem;

inline constexpr char kPassword[] = "pw-Xq7-secret";

// The fixture directory tests/data/dumper.
std::string Data(std::string_view name = "");
using test::ReadFile;
void WriteFile(const fs::path& path, std::string_view bytes);

// A server of `dialect` with `mailboxes` (a description file of the fixture
// directory, or none) for each of `users` (password kPassword).
std::unique_ptr<testserver::Server> StartServer(testserver::Dialect dialect, const std::string& mailboxes,
                                                std::vector<std::string> users,
                                                testserver::Options extra = {});

// A session whose source and target are both `server` (plain connection).
importer::Session SessionFor(const testserver::Server& server);

// A fresh directory that is removed again; while `enter` it is the current
// directory.
class ScratchDir {
 public:
  explicit ScratchDir(bool enter = false);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  fs::path previous_;
};

// Everything the program logged so far (all levels, trace included).
std::string LogText();
// How often `needle` occurs in LogText().
std::size_t LogCount(std::string_view needle);

// name -> bytes of every regular file under `dir` (sub-directories
// included, names relative to `dir`).
std::map<std::string, std::string> FilesUnder(const fs::path& dir);

}  // namespace kvr::dumper::testing
