// The configuration: values under dotted keys ("SourceIMAP.Server.port"),
// looked up without regard to letter case at every level. Built either from a
// TOML file (Load) or from command-line URIs (LoadFromUris).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace kvr::config {

class Configuration {
 public:
  using Value = std::variant<std::string, std::int64_t, bool, double, std::vector<std::string>>;

  // True when the key is present (needed for the `secure` rule).
  bool Has(std::string_view key) const;
  // Typed reads; a missing key reads as "", 0 or false.
  std::string GetString(std::string_view key) const;
  std::int64_t GetInt(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  // A list of texts: the list, a single text as a list of one, else none.
  std::vector<std::string> GetStrings(std::string_view key) const;

  void Set(std::string_view key, Value value);

  friend bool operator==(const Configuration&, const Configuration&) = default;

 private:
  // Keys stored in lower case, levels joined with ".".
  std::map<std::string, Value> values_;
};

// Reads the TOML file at `path`. On failure prints a dated line on standard
// error and ends the process with status 1. Warnings (unknown keys, an
// unknown log level) are printed as dated lines on standard error and, when
// `warnings` is given, handed back for the log. Stores the result as
// Current().
Configuration Load(const std::string& path, std::vector<std::string>* warnings = nullptr);

// Builds the configuration from the two server URIs and the log level as
// typed; an invalid URI ends the process with status 1. Stores the result as
// Current().
Configuration LoadFromUris(const std::string& source_uri, const std::string& destination_uri,
                           const std::string& log_level);

// The work of Load without its exit and its printing: the error message is
// the full text ("Failed to read the configuration file: ...", "Error
// parsing configuration file: ..." or, for a value a known key cannot take,
// "Invalid value in the configuration file ..."). The warnings go to
// `warnings` when given. Does not touch Current().
Result<Configuration> ReadConfigFile(const std::string& path, std::vector<std::string>* warnings = nullptr);

// The work of LoadFromUris without its exit: the error message is "Source
// Server URI is invalid" or "Destination Server URI is invalid". Does not
// touch Current().
Result<Configuration> ConfigFromUris(const std::string& source_uri, const std::string& destination_uri,
                                     const std::string& log_level);

// How failures before logging starts are reported: "YYYY/MM/DD HH:MM:SS "
// in local time, the message and a line feed.
std::string DatedLine(std::string_view message);

// Prints DatedLine(message) on standard error and ends the process with
// status 1.
[[noreturn]] void ExitWithError(std::string_view message);

// A server URI reduced to what the program uses. Any user information, path
// or query of the URI is dropped.
struct URI {
  std::string scheme;  // lower case
  std::string host;    // without port or IPv6 brackets
  int port = 0;
  friend bool operator==(const URI&, const URI&) = default;
};
// Parses `uri` as a URL. The port is the number after the host's colon; when
// there is none, or it is 0 or too large to be a number, "imap" gives 143,
// "imaps" 993 and other schemes 0. A malformed URL (bad scheme, invalid
// character in the host, a port with other than digits, an unclosed IPv6
// bracket) is an error whose text does not repeat the URI.
Result<URI> ParseURI(std::string_view uri);

// The latest configuration built by Load or LoadFromUris (its Log.level decides
// whether the logger writes trace lines).
// Set before other threads start; not guarded.
const Configuration& Current();
void SetCurrent(const Configuration& configuration);

}  // namespace kvr::config
