// The keys of the configuration file and the checks a file is held to: a
// known key with a value of the wrong type or out of range is an error, an
// unknown key or log level a warning (the run goes on without it).
#pragma once

#include <toml++/toml.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/config.h"

namespace kvr::config {

// The keys that choose what is migrated.
inline constexpr std::string_view kPimTypeKeys[] = {"Migrate.contacts", "Migrate.events", "Migrate.tasks",
                                                    "Migrate.notes"};

// Checks one entry of the file at `path`: `dotted` is its full key as
// written ("migrate.contact"), `node` its value. An unknown key or log
// level adds a warning naming it, its line and the closest known key; a
// value a known key cannot take is an error naming the key, its line and
// what it takes.
Result<void> CheckEntry(std::string_view dotted, const toml::node& node, std::string_view path,
                        std::vector<std::string>& warnings);

// The known key nearest to `dotted` ("Migrate.contacts" for
// "migrate.contact"), when one is near enough to be a likely misspelling.
std::optional<std::string> ClosestKey(std::string_view dotted);

// Whether any PIM type is set to be migrated.
bool MigratesAnything(const Configuration& configuration);

// The error for a configuration file at `path` that migrates nothing.
std::string NothingToMigrate(std::string_view path);

}  // namespace kvr::config
