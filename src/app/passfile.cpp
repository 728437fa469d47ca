/*
 * Fetches the account password from a file or from one line of input and stores it in the options,
 * so that later code reads options.password whichever way it was given.
 */
#include "app/passfile.h"

#include "platform/password_file.h"

namespace kvr::app {
namespace {

// The order matters: "\r" is last only once "\n" is gone. After std::getline just the "\r" of a
// "\r\n" input is left to remove.
void StripLineEnd(std::string& line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

}  // namespace

Result<std::string> ReadPassFile(const std::string& path) { return platform::ReadPasswordFile(path); }

Result<std::string> ReadPasswordLine(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return Fail("No password on standard input (-p -)");
  StripLineEnd(line);
  return line;
}

Result<void> ResolvePassword(Options& options, std::istream& in) {
  const bool from_stdin = options.password == "-";
  if (!options.passfile.empty()) {
    // This also refuses "-p -" together with --passfile, since the dash is itself a non-empty
    // password here.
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
