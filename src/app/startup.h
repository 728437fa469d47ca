// The start-up decisions of the entry point, kept free of side effects so
// each can be checked in-process. A failing check returns the exact text the
// entry point logs fatally.
#pragma once

#include <string>
#include <vector>

#include "app/modes.h"
#include "app/options.h"
#include "common/error.h"
#include "config/config.h"

namespace kvr::app {

enum class ConfigSource { kFile, kCommandLine };

// The configuration comes from the command line when any of -s, -d, -l is
// given; then all three must be, and the level must be INFO or DEBUG in any
// letter case.
Result<ConfigSource> ChooseConfigSource(const Options& options);

// The configuration file: the -c value when it begins with "/", else the
// working directory joined with it.
std::string ConfFilePath(const Options& options);

// The working directory joined with "log".
std::string LogDir(const Options& options);

// True only for exactly "yes".
bool ContinuousEnabled(const Options& options);

// The one mode chosen; any other count of mode options is an error.
Result<Mode> SelectMode(const Options& options);

// The checks of the options against the chosen mode, in order (the account
// options, the CSV input file, the load-mode directory and folder). Without
// `passwords` (the servers the mode logs in to have an admin) a user needs
// no password.
Result<void> CheckModeOptions(const Options& options, Mode mode, bool passwords = true);

// The admin logins of the configuration: admin_user and admin_passfile
// given together, the file one that only its owner may read. The error
// names the server's section.
Result<void> CheckAdminLogins(const config::Configuration& configuration);

// The private CAs of the configuration: a ca_file that can be read, and
// ca_only only with a ca_file. The error names the server's section.
Result<void> CheckCaFiles(const config::Configuration& configuration);

// The daemon's arguments: "-b", then each of -c, -s, -d, -l, -w with its
// value when the value is not empty.
std::vector<std::string> DaemonArgs(const Options& options);

}  // namespace kvr::app
