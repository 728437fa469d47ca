// Building the configuration from a TOML file or from command-line URIs.
#include <toml++/toml.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "config/config.h"
#include "config/schema.h"
#include "platform/directories.h"
#include "platform/local_time.h"

namespace kvr::config {
namespace {

// Enters every value of `table` under its dotted key; Set folds the case.
// Each value is checked against the known keys first (see CheckEntry).
// Arrays are entered as lists of their texts (the keys that take one accept
// texts only).
Result<void> Flatten(const toml::table& table, const std::string& prefix, std::string_view path,
                     Configuration& out, std::vector<std::string>& warnings) {
  for (const auto& [key, node] : table) {
    // The prefix grows by one level per recursion: "SourceIMAP", then "SourceIMAP.Server", then
    // "SourceIMAP.Server.port". Keys that differ only in case end up in one entry, where the value
    // visited later stays.
    std::string name = prefix.empty() ? std::string(key.str()) : prefix + "." + std::string(key.str());
    if (const auto* sub = node.as_table()) {
      // A table has no entry of its own, only its values do, so an empty table leaves no trace in
      // `out`. An error from any depth ends the whole walk.
      if (auto r = Flatten(*sub, name, path, out, warnings); !r) return r;
      continue;
    }
    // Runs before the value is stored. On an error `out` may already hold earlier keys, which is
    // harmless because ReadConfigFile then drops the whole configuration.
    if (auto checked = CheckEntry(name, node, path, warnings); !checked) return checked;
    if (const auto* s = node.as_string()) {
      out.Set(name, s->get());
    } else if (const auto* i = node.as_integer()) {
      out.Set(name, static_cast<std::int64_t>(i->get()));
    } else if (const auto* b = node.as_boolean()) {
      out.Set(name, b->get());
    } else if (const auto* d = node.as_floating_point()) {
      out.Set(name, d->get());
    } else if (const auto* list = node.as_array()) {
      std::vector<std::string> texts;
      for (const toml::node& element : *list) {
        // Elements that are not texts are skipped: ["a", 1] is stored as the one text "a".
        if (const auto* text = element.as_string()) texts.push_back(text->get());
      }
      out.Set(name, std::move(texts));
    } else if (node.is_date() || node.is_time() || node.is_date_time()) {
      // Value has no alternative for dates and times, so they are stored as the text toml++ prints
      // for them, such as "1979-05-27".
      std::ostringstream text;
      node.visit([&](const auto& v) { text << v; });
      out.Set(name, text.str());
    }
  }
  return {};
}

}  // namespace

Result<Configuration> ReadConfigFile(const std::string& path, std::vector<std::string>* warnings) {
  auto content = platform::ReadWholeFile(path);
  if (!content) return Fail("Failed to read the configuration file: " + content.error().message);
  toml::table table;
  try {
    // The text is already in memory; `path` only names the source for the parser. toml::parse
    // throws on a syntax error, and the catch turns that into an Error with the position.
    table = toml::parse(*content, path);
  } catch (const toml::parse_error& err) {
    const auto& where = err.source().begin;
    return Fail("Error parsing configuration file: " + std::string(err.description()) + " (line " +
                std::to_string(where.line) + ", column " + std::to_string(where.column) + ")");
  }
  Configuration configuration;
  // Collected locally so that the caller's vector changes only on success; it is then replaced,
  // not appended to.
  std::vector<std::string> found;
  if (auto checked = Flatten(table, "", path, configuration, found); !checked)
    return std::unexpected(checked.error());
  if (warnings != nullptr) *warnings = std::move(found);
  return configuration;
}

Result<Configuration> ConfigFromUris(const std::string& source_uri, const std::string& destination_uri,
                                     const std::string& log_level) {
  Configuration configuration;
  // Holds a reference to the caller's string, which outlives this local array.
  struct Side {
    const std::string& uri;
    const char* table;
    const char* failure;
  };
  // The source comes first, so when both URIs are invalid the error names the source.
  const Side sides[] = {
      {source_uri, "SourceIMAP.Server.", "Source Server URI is invalid"},
      {destination_uri, "ZykoraIMAP.Server.", "Destination Server URI is invalid"},
  };
  for (const Side& side : sides) {
    auto uri = ParseURI(side.uri);
    // A URI that parses but has no host fails with the same text. ParseURI's own reason is not
    // passed on.
    if (!uri || uri->host.empty()) return Fail(side.failure);
    std::string table = side.table;
    configuration.Set(table + "address", uri->host);
    configuration.Set(table + "port", static_cast<std::int64_t>(uri->port));
    // Either sign is enough: "imaps" on port 1143 and "imap" on port 993 are both secure, while
    // "imap" without a port gets 143 and is not. ParseURI returns the scheme in lower case, so a
    // plain comparison will do.
    configuration.Set(table + "secure", uri->scheme == "imaps" || uri->port == 993);
  }
  // The URIs carry no choice of what to migrate, so all four kinds are switched on.
  for (const char* kind : {"Migrate.events", "Migrate.tasks", "Migrate.notes", "Migrate.contacts"}) {
    configuration.Set(kind, true);
  }
  // Stored as given; CheckEntry runs only for values from a file.
  configuration.Set("Log.level", log_level);
  return configuration;
}

std::string DatedLine(std::string_view message) {
  platform::LocalTime t = platform::LocalNow();
  // The stamp takes 20 characters and a terminating NUL for a four-digit year.
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  std::string line(stamp);
  line.append(message);
  line.push_back('\n');
  return line;
}

void ExitWithError(std::string_view message) {
  std::string line = DatedLine(message);
  // Pending normal output goes out first, so it precedes the error where both streams share a
  // terminal.
  std::fflush(stdout);
  // Written by length, not as a format string, so a "%" in the message is printed as it is.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

Configuration Load(const std::string& path, std::vector<std::string>* warnings) {
  // Needed even when the caller passes no vector, since the warnings are printed as well.
  std::vector<std::string> found;
  auto configuration = ReadConfigFile(path, &found);
  // Does not return, so the value is read below only when there is one. Warnings gathered before a
  // failure are not printed, because ReadConfigFile hands them over only on success.
  if (!configuration) ExitWithError(configuration.error().message);
  for (const std::string& warning : found) {
    const std::string line = DatedLine(warning);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  std::fflush(stderr);
  if (warnings != nullptr) *warnings = std::move(found);
  // Current() and the caller each get their own copy; a later change to the returned one reaches
  // Current() only through SetCurrent.
  SetCurrent(*configuration);
  return *configuration;
}

Configuration LoadFromUris(const std::string& source_uri, const std::string& destination_uri,
                           const std::string& log_level) {
  auto configuration = ConfigFromUris(source_uri, destination_uri, log_level);
  // Ends the process before SetCurrent, so a configuration from an invalid URI never becomes
  // current.
  if (!configuration) ExitWithError(configuration.error().message);
  SetCurrent(*configuration);
  return *configuration;
}

}  // namespace kvr::config
