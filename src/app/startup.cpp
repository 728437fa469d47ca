/*
 * Checks the parsed options and the configuration, and derives the run mode, the file paths and
 * the daemon's arguments from them. The functions share no state, and those that can fail return
 * the text for the first rule that is broken. CheckModeOptions takes the mode as SelectMode
 * determined it, and the two configuration checks read files without changing anything.
 */
#include "app/startup.h"

#include <filesystem>

#include "common/text.h"
#include "platform/directories.h"
#include "platform/password_file.h"

namespace kvr::app {
namespace {

// Joins two path elements and cleans the result lexically, as a file path.
std::string JoinPath(const std::string& dir, const std::string& name) {
  // The cleaning works on the text alone, so the path need not exist and links are not followed. A
  // trailing slash can remain and is dropped, except for the root itself: "/srv/./kvr" with
  // "../log/" gives "/srv/log".
  std::string joined = (std::filesystem::path(dir) / name).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined.empty() ? "." : joined;
}

constexpr const char* kNoMode =
    "Please specify the parameters to run with:\n"
    "\t\t-o (one time migration)\n"
    "\t\t-q (add user to migration queue and start the daemon)\n"
    "\t\t-c (path to config file)\n"
    "\t\t-u (username/email address of the user to migrate)\n"
    "\t\t-p (password of the user to migrate)\n"
    "\t\t-f (path to user_list_csv_file)\n"
    "\t\t-v (display the current version)";

}  // namespace

Result<ConfigSource> ChooseConfigSource(const Options& o) {
  if (o.source_server.empty() && o.destination_server.empty() && o.log_level.empty()) {
    return ConfigSource::kFile;
  }
  // From here on at least one of the three options is given, so a missing one is an error. An
  // empty level needs no test of its own, as it matches neither INFO nor DEBUG.
  if (o.source_server.empty()) return Fail("Source server imap uri not specified: -s server");
  if (o.destination_server.empty()) {
    return Fail("Destination server (Zykora) imap uri not specified: -d server");
  }
  std::string level = common::Upper(o.log_level);
  if (level != "INFO" && level != "DEBUG") {
    return Fail("Invalid Log Level or not specified (level can be INFO or DEBUG): -l level");
  }
  return ConfigSource::kCommandLine;
}

std::string ConfFilePath(const Options& o) {
  if (o.config.starts_with("/")) return o.config;
  // The default options join "." and "config.toml" to plain "config.toml".
  return JoinPath(o.workingdir, o.config);
}

std::string LogDir(const Options& o) { return JoinPath(o.workingdir, "log"); }

bool ContinuousEnabled(const Options& o) { return o.continuous == "yes"; }

Result<Mode> SelectMode(const Options& o) {
  const std::pair<bool, Mode> chosen[] = {
      {o.one, Mode::kOne},       {o.queue, Mode::kQueue},
      {o.batch, Mode::kBatch},   {o.dump, Mode::kDump},
      {o.load, Mode::kLoad},     {o.status, Mode::kStatus},
      {o.verify, Mode::kVerify}, {o.requeue, Mode::kRequeue},
      {o.remove, Mode::kRemove}, {o.forget_passwords, Mode::kForgetPasswords},
      {o.stop, Mode::kStop}};
  // Counting the flags instead of stopping at the first one makes "-o --dump" an error with a
  // total of 2, where one mode would otherwise win silently. The initial kOne is never returned
  // unless -o was given, because a total of 0 fails too.
  int total = 0;
  Mode mode = Mode::kOne;
  for (const auto& [set, m] : chosen) {
    if (set) {
      ++total;
      mode = m;
    }
  }
  if (total != 1) return Fail(kNoMode);
  return mode;
}

Result<void> CheckModeOptions(const Options& o, Mode mode, bool passwords) {
  const bool csv = !o.csvinputfile.empty();
  // Load mode is settled first because its rules are the reverse of the others': it requires the
  // source directory and target folder that the checks after this block refuse.
  if (mode == Mode::kLoad) {
    if (csv) return Fail("In load mode, a CSV input file must not be specified");
    if (o.srcdir.empty()) return Fail("In load mode, a source directory must be specified");
    if (o.targetfolder.empty()) return Fail("In load mode, a target IMAP folder must be specified");
    if (o.username.empty() || (passwords && o.password.empty())) {
      return Fail("In load mode, the username and password on the target server must be specified");
    }
    return {};
  }
  if (!o.srcdir.empty()) return Fail("The source directory must only be specified in load mode");
  if (!o.targetfolder.empty()) {
    return Fail("The target IMAP folder must only be specified in load mode");
  }
  // These modes can run without any account option, so whatever -u, -p and -f hold is accepted
  // here.
  if (mode == Mode::kBatch || mode == Mode::kStatus || mode == Mode::kForgetPasswords) return {};
  // The queue's control commands name users, never passwords.
  if (mode == Mode::kRequeue || mode == Mode::kRemove) {
    // The two sides are equal when both -f and -u are given and when neither is, so this one
    // comparison refuses both cases and lets exactly one through.
    if (csv == !o.username.empty()) {
      return Fail("--requeue and --remove act on the users of -u USER or of -f CSV: give one of them");
    }
    return {};
  }
  // One, queue, dump and verify mode get this far. A CSV file and account options exclude each
  // other, so there is no doubt about which users are meant.
  if (csv && (!o.username.empty() || !o.password.empty())) {
    return Fail(
        "In queue, one and dump modes, when providing a CSV input file, the username and password "
        "must not be provided - they are taken from the CSV file");
  }
  // With passwords false only the password may be missing; the username is still required.
  if (!csv && (o.username.empty() || (passwords && o.password.empty()))) {
    return Fail(
        "In queue, one and dump modes, when not providing a CSV input file, both the username and "
        "password must be provided");
  }
  return {};
}

// The account options are left out, so no password appears among the daemon's arguments. With "-w
// /srv" and defaults otherwise, the result is "-b", "-c", "config.toml", "-w", "/srv".
std::vector<std::string> DaemonArgs(const Options& o) {
  std::vector<std::string> args = {"-b"};
  const std::pair<const char*, const std::string*> pairs[] = {
      {"-c", &o.config},    {"-s", &o.source_server}, {"-d", &o.destination_server},
      {"-l", &o.log_level}, {"-w", &o.workingdir},
  };
  for (const auto& [flag, value] : pairs) {
    if (value->empty()) continue;
    args.push_back(flag);
    args.push_back(*value);
  }
  return args;
}

Result<void> CheckAdminLogins(const config::Configuration& configuration) {
  for (const char* section : {"SourceIMAP.Server", "ZykoraIMAP.Server"}) {
    const std::string shown = std::string("[") + section + "]";
    const std::string user = configuration.GetString(std::string(section) + ".admin_user");
    const std::string file = configuration.GetString(std::string(section) + ".admin_passfile");
    // A server without an admin login is a valid setup; only half of a login is an error.
    if (user.empty() && file.empty()) continue;
    if (user.empty()) return Fail(shown + " admin_passfile is set without admin_user");
    if (file.empty()) {
      return Fail(shown +
                  " admin_user is set without admin_passfile (the file that holds the admin's password)");
    }
    // The password that is read is dropped again. Reading it here makes an unusable file stop the
    // run at start-up and not at a later login.
    if (auto read = platform::ReadPasswordFile(file); !read) {
      return Fail(shown + " admin_passfile: " + read.error().message);
    }
  }
  return {};
}

Result<void> CheckCaFiles(const config::Configuration& configuration) {
  for (const char* section : {"SourceIMAP.Server", "ZykoraIMAP.Server"}) {
    const std::string shown = std::string("[") + section + "]";
    const std::string file = configuration.GetString(std::string(section) + ".ca_file");
    if (file.empty()) {
      // ca_only without a file would leave no certificates to trust, so it is refused, while a
      // server with neither setting passes.
      if (configuration.GetBool(std::string(section) + ".ca_only"))
        return Fail(shown +
                    " ca_only = true needs ca_file (the certificates to trust instead of the system's)");
      continue;
    }
    // Only the reading is tried, and the content is not parsed at this point.
    if (!platform::ReadWholeFile(file)) return Fail(shown + " ca_file: cannot read " + file);
  }
  return {};
}

}  // namespace kvr::app
