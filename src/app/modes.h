// The run modes and the table that dispatches to them. Each mode is one
// handler; the entry point has done every start-up check before a handler
// runs and exits with the status the handler leaves in the context.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/options.h"
#include "config/config.h"

namespace kvr::app {

// The exit status of a run whose work was done but not all of it succeeded:
// a user failed or an item was not migrated, dumped or loaded (as
// --verify's "not all current").
inline constexpr int kExitIncomplete = 3;

enum class Mode {
  kOne,
  kQueue,
  kBatch,
  kDump,
  kLoad,
  kStatus,
  kVerify,
  kRequeue,
  kRemove,
  kForgetPasswords,
  kStop
};

struct User {
  std::string name;
  std::string password;
  friend bool operator==(const User&, const User&) = default;
};

// Puts a user's summary line on standard output: "[user] text", the name
// with its control bytes escaped.
void PrintSummary(std::string_view user, std::string_view text);

// What a mode gets to work with.
struct ModeContext {
  Mode mode;
  const Options& options;
  const config::Configuration& configuration;
  // True when the users come from the CSV input file.
  bool from_csv = false;
  // The CSV users (in no particular order), or else the one user of the
  // account options (whose name or password may be empty in batch and load
  // mode).
  std::vector<User> users = {};
  // The queue's working directory (the -w value unchanged) and whether
  // queueing a user again restarts its migration (--continuous "yes").
  std::string working_dir = {};
  bool continuous = false;
  // Queue mode: starts the queue daemon as a detached process. Ends the
  // process when the program's own location cannot be found; a daemon that
  // cannot be started is logged at error level.
  std::function<void()> start_daemon = {};
  // The exit status a mode asks for (kExitIncomplete when not all went
  // well).
  mutable int exit_status = 0;
};

using ModeHandler = void (*)(const ModeContext&);

struct ModeEntry {
  Mode mode;
  std::string_view long_name;  // "one", "queue", "batch", "dump", "load", "status", "verify", ...
  std::string_view flag;       // as written on the command line: "-o", "--dump"
  ModeHandler handler;
};

// The dispatch table's entry of `mode`.
const ModeEntry& EntryFor(Mode mode);

}  // namespace kvr::app
