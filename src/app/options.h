// The command-line options of kvr and their parsing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::app {

// The version label, fixed at build time.
inline constexpr std::string_view kAppVersion = "kvr-1.2.0";

struct Options {
  std::string config = "config.toml";
  std::string username;
  std::string password;
  // A file whose first line is the password (see app/passfile.h).
  std::string passfile;
  std::string csvinputfile;
  std::string workingdir = ".";
  bool version = false;
  bool one = false;
  bool queue = false;
  std::string source_server;
  std::string destination_server;
  std::string log_level;
  bool batch = false;
  std::string email;
  std::string continuous = "no";
  std::string srcdir;
  std::string targetfolder;
  bool dump = false;
  bool load = false;
  // Operator commands: the queue's status, a read-only verification of the
  // target, and JSON output for --status.
  bool status = false;
  bool verify = false;
  bool json = false;
  bool requeue = false;
  bool remove = false;
  bool forget_passwords = false;
  bool stop = false;

  friend bool operator==(const Options&, const Options&) = default;
};

struct ParseOutcome {
  // Set when the words form a valid command line.
  std::optional<Options> options;
  // Otherwise the parser's complaint; empty when help was asked for.
  std::string error;
};

// Parses the words after the program name. Long names follow two dashes,
// one-letter names one dash; a string option takes the next word (whatever
// it looks like) or the text after "="; a boolean option takes no value. A
// repeated option keeps its last value.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args);

// "Usage of <program>:" and the summary of all options, as printed on
// standard error for an invalid command line or -h.
std::string UsageText(std::string_view program);

}  // namespace kvr::app
