/*
 * Gives tests a mail server, a session for it and a way to read back what the program logged and
 * wrote. Starting a server also sets up logging, once per process, in a temporary directory that
 * the log readers scan later. Log text therefore accumulates over the tests of one process and is
 * not reset between them. A server that cannot be started is reported as a test failure and
 * returned as null, so callers check the pointer before they use it.
 */
#include "dumper_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "logger/logger.h"
#include "support/files.h"

namespace kvr::dumper::testing {
namespace {

// The static is initialized on the first call, so the logger is set up once and later calls only
// return the path.
const fs::path& LogDir() {
  static const fs::path dir = [] {
    fs::path d = test::MakeTempDir("kvr-dumper-log");
    logger::Initialize(d.string(), true);
    return d;
  }();
  return dir;
}

}  // namespace

std::string Data(std::string_view name) {
  std::string base = KVR_DUMPER_DATA;
  return name.empty() ? base : base + "/" + std::string(name);
}

void WriteFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::unique_ptr<testserver::Server> StartServer(testserver::Dialect dialect, const std::string& mailboxes,
                                                std::vector<std::string> users, testserver::Options extra) {
  (void)LogDir();
  extra.dialect = dialect;
  // With an empty name, mailboxes already set in `extra` stay as they are.
  if (!mailboxes.empty()) {
    auto set = testserver::LoadDescription(Data(mailboxes));
    if (!set) {
      ADD_FAILURE() << set.error();
      return nullptr;
    }
    extra.mailboxes = std::move(*set);
  }
  for (const auto& u : users) extra.users[u] = kPassword;
  auto server = testserver::Server::Start(std::move(extra));
  if (!server) {
    ADD_FAILURE() << server.error();
    return nullptr;
  }
  return std::move(*server);
}

importer::Session SessionFor(const testserver::Server& server) {
  config::Configuration c;
  for (const char* side : {"SourceIMAP.Server", "ZykoraIMAP.Server"}) {
    c.Set(std::string(side) + ".address", std::string("127.0.0.1"));
    c.Set(std::string(side) + ".port", std::int64_t{server.port()});
    c.Set(std::string(side) + ".secure", false);
  }
  return importer::Session(importer::Settings::From(c));
}

ScratchDir::ScratchDir(bool enter) {
  path_ = test::MakeTempDir("kvr-dumper");
  if (enter) {
    previous_ = fs::current_path();
    fs::current_path(path_);
  }
}

ScratchDir::~ScratchDir() {
  if (!previous_.empty()) fs::current_path(previous_);
  std::error_code ec;
  // Removing entries needs write and search rights on the directory, which a test may have taken
  // away.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string LogText() {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(LogDir())) {
    // is_regular_file() follows links, so without the second test a link to a log file would add
    // its text twice.
    if (e.is_regular_file() && !e.is_symlink()) files.push_back(e.path());
  }
  // Directory iteration has no defined order; sorting makes the joined text repeatable.
  std::sort(files.begin(), files.end());
  std::string all;
  for (const auto& f : files) all += ReadFile(f);
  return all;
}

std::size_t LogCount(std::string_view needle) {
  const std::string all = LogText();
  std::size_t n = 0;
  // Stepping by one byte counts overlapping matches too: "aa" occurs twice in "aaa".
  for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
  return n;
}

std::map<std::string, std::string> FilesUnder(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = ReadFile(e.path());
  }
  return out;
}

}  // namespace kvr::dumper::testing
