#include "app/passfile.h"

#include "platform/directories.h"

namespace kvr::app {
namespace {

void StripLineEnd(std::string& line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

}  // namespace

Result<std::string> ReadPassFile(const std::string& path) {
  using Kind = platform::PathInfo::Kind;
  const Result<platform::PathInfo> info = platform::StatPath(path);
  if (!info || info->kind == Kind::kMissing) {
    return Fail("Cannot read the password file " + path + ": no such file");
  }
  if (info->kind != Kind::kRegular) return Fail("The password file " + path + " is not a regular file");
  if ((info->mode & 0044u) != 0) {  // readable by the group or others
    return Fail("The password file " + path +
                " can be read by its group or other users; make it private first (chmod 600 " + path + ")");
  }
  auto content = platform::ReadWholeFile(path);
  if (!content) return Fail("Cannot read the password file " + path);
  std::string line = content->substr(0, content->find('\n'));
  StripLineEnd(line);
  return line;
}

Result<std::string> ReadPasswordLine(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return Fail("No password on standard input (-p -)");
  StripLineEnd(line);
  return line;
}

Result<void> ResolvePassword(Options& options, std::istream& in) {
  const bool from_stdin = options.password == "-";
  if (!options.passfile.empty()) {
    if (!options.password.empty())
      return Fail("Give the password either with -p or with --passfile, not both");
    auto read = ReadPassFile(options.passfile);
    if (!read) return std::unexpected(read.error());
    options.password = std::move(*read);
    return {};
  }
  if (!from_stdin) return {};
  auto read = ReadPasswordLine(in);
  if (!read) return std::unexpected(read.error());
  options.password = std::move(*read);
  return {};
}

}  // namespace kvr::app
