#include "app/app.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/csv_users.h"
#include "app/daemon_start.h"
#include "app/mode_status.h"
#include "app/modes.h"
#include "app/options.h"
#include "app/passfile.h"
#include "app/startup.h"
#include "common/text.h"
#include "config/config.h"
#include "config/schema.h"
#include "importer/settings.h"
#include "logger/logger.h"
#include "platform/allocator.h"
#include "platform/process.h"

namespace kvr::app {
namespace {

// The program a queueing command starts as the daemon: the file this process
// runs, so that a "kvr" found through PATH starts the same file; the path it
// was started with where the system cannot tell (StartDaemon makes that
// absolute).
std::string DaemonProgram(const std::string& invoked) {
  auto own = platform::OwnExecutable();
  return own ? *own : invoked;
}

// A failure no mode caught ends the process with status 1, reported in the
// error log and on standard error. Raised failures (logger::Panic) are in
// the log already.
int Escaped(std::string_view what, bool logged) {
  if (!logged) logger::Write(logger::Level::kError, what, false);
  const std::string line = config::DatedLine(what);
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

// The modes that migrate items, and so need a PIM type to be enabled. Dump
// and load take every item whatever the configuration says.
bool MigratesItems(Mode mode) {
  return mode == Mode::kOne || mode == Mode::kQueue || mode == Mode::kBatch || mode == Mode::kVerify;
}

int RunProgram(int argc, char** argv) {
  platform::TuneAllocator();
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "kvr";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  ParseOutcome parsed = ParseCommandLine(args);
  if (!parsed.options) {
    if (!parsed.error.empty()) std::fprintf(stderr, "%s\n", parsed.error.c_str());
    std::fputs(UsageText(program).c_str(), stderr);
    return 2;
  }
  Options options = *parsed.options;

  if (options.version) {
    std::printf("\nZykora Migrator %.*s\n", static_cast<int>(kAppVersion.size()), kAppVersion.data());
    return 0;
  }
  if (options.username.empty() && !options.email.empty()) options.username = options.email;
  // The queue's status needs no configuration and writes no log: it only
  // reads what the daemon and the migrations left in the working directory.
  if (auto mode = SelectMode(options); mode && *mode == Mode::kStatus) {
    return PrintStatus(options, std::cout, std::cerr);
  }
  if (auto mode = SelectMode(options); mode && *mode == Mode::kStop)
    return StopDaemon(options, std::cout, std::cerr);

  auto source = ChooseConfigSource(options);
  if (!source) logger::Fatal("%s", source.error().message);
  std::vector<std::string> config_warnings;
  const config::Configuration configuration =
      *source == ConfigSource::kCommandLine
          ? config::LoadFromUris(options.source_server, options.destination_server, options.log_level)
          : config::Load(ConfFilePath(options), &config_warnings);
  // A file that enables no PIM type would have every migration end
  // "migrated" having moved nothing.
  if (auto chosen = SelectMode(options); chosen && MigratesItems(*chosen) && *source == ConfigSource::kFile &&
                                         !config::MigratesAnything(configuration)) {
    config::ExitWithError(config::NothingToMigrate(ConfFilePath(options)));
  }

  ModeContext context{.mode = Mode::kOne, .options = options, .configuration = configuration};
  context.working_dir = options.workingdir;
  context.continuous = ContinuousEnabled(options);

  // Trace lines are written at log level DEBUG, in any case.
  logger::Initialize(LogDir(options), common::EqualFold(config::Current().GetString("Log.level"), "DEBUG"));
  logger::Info("Zykora Migrator version %s", kAppVersion);
  for (const std::string& warning : config_warnings) logger::Warn("%s", warning);

  auto mode = SelectMode(options);
  if (!mode) logger::Fatal("%s", mode.error().message);
  context.mode = *mode;

  if (auto admins = CheckAdminLogins(configuration); !admins) logger::Fatal("%s", admins.error().message);
  if (auto cas = CheckCaFiles(configuration); !cas) logger::Fatal("%s", cas.error().message);
  // Where every server the mode logs in to has an admin, no user's password
  // is used, asked for or stored.
  const importer::Settings settings = importer::Settings::From(configuration);
  const bool control = *mode == Mode::kRequeue || *mode == Mode::kRemove || *mode == Mode::kForgetPasswords;
  const bool passwords = control                ? false
                         : *mode == Mode::kLoad ? !settings.target.admin
                         : *mode == Mode::kDump ? !settings.source.admin
                                                : !settings.AdminOnBothSides();

  std::optional<CsvUsers> csv;
  if (!options.csvinputfile.empty()) csv = ReadCsvFile(options.csvinputfile, passwords);

  if (auto password = ResolvePassword(options, std::cin); !password) {
    logger::Fatal("%s", password.error().message);
  }
  if (!passwords) options.password.clear();
  if (auto checked = CheckModeOptions(options, *mode, passwords); !checked) {
    logger::Fatal("%s", checked.error().message);
  }

  context.from_csv = csv.has_value();
  if (csv) {
    for (const auto& [name, password] : csv->users) context.users.push_back({name, password});
  } else {
    context.users.push_back({options.username, options.password});
  }
  context.start_daemon = [&program, &options] { StartDaemon(DaemonProgram(program), options); };

  const ModeEntry& entry = EntryFor(*mode);
  // The daemon keeps error lines off the console; set before it starts any
  // concurrent work.
  if (entry.mode == Mode::kBatch) logger::SetBackgroundRun(true);
  entry.handler(context);
  return context.exit_status;
}

}  // namespace

int Run(int argc, char** argv) {
  try {
    return RunProgram(argc, argv);
  } catch (const logger::Failure& f) {
    return Escaped(f.what(), true);
  } catch (const std::exception& e) {
    return Escaped(e.what(), false);
  } catch (...) {
    return Escaped("unknown failure", false);
  }
}

}  // namespace kvr::app
