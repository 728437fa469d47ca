// Runs the kvr binary as a user would and checks its exit status, its
// standard output and error, and the log files it leaves in the working
// directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/run_program.h"

namespace {

namespace fs = std::filesystem;
using testing::ContainsRegex;
using testing::HasSubstr;
using testing::Not;

// Both values are macros that expand to string literals, so they have to be defined when this file
// is compiled. The binary's path is the first word of each command and also part of kUsage, which
// ties the expected usage text to the exact path that was run. kData replaces "{data}" in the case
// tables.
const std::string kBinary = KVR_BINARY;
const std::string kData = KVR_APP_DATA;

// The reply expected when no mode is given and also when two are, as in the "-o -q" cases. It is
// compared as plain text through out_has and logged, so its parentheses need no escaping; they
// would have to be escaped in err_regex.
constexpr const char* kNoMode =
    "Please specify the parameters to run with:\n\t\t-o (one time migration)\n\t\t-q (add user "
    "to migration queue and start the daemon)\n\t\t-c (path to config file)\n\t\t-u "
    "(username/email address of the user to migrate)\n\t\t-p (password of the user to "
    "migrate)\n\t\t-f (path to user_list_csv_file)\n\t\t-v (display the current version)";
// A regular expression for the date and time that start a line on standard error, for example
// "2024/01/31 09:05:00 ". The leading ^ ties it to the start of the stream. A pattern that goes on
// to end in "\n$" therefore accepts one line and nothing before or after it.
constexpr const char* kDated = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

using kvr::test::ReadFile;
using RunResult = kvr::testserver::ProgramResult;

// Runs kvr with `args` in the directory `cwd`; `capture` receives the
// streams.
RunResult RunKvr(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& capture) {
  // The program itself is the first word, and the arguments of the case follow in their given
  // order. Order matters to cases such as MissingValue, where -p has to come last.
  std::vector<std::string> words = {kBinary};
  words.insert(words.end(), args.begin(), args.end());
  return kvr::testserver::RunProgram(words, cwd, capture);
}

// The contents of the log files of one level in `log_dir`, joined.
std::string LevelLog(const fs::path& log_dir, const std::string& level) {
  // Directory iteration has no fixed order, so neither has the joined text. An expected text must
  // therefore lie within a single log file and cannot rely on one file following another.
  std::string all;
  // Iterating over a directory that does not exist would throw. Returning an empty string lets the
  // caller's HasSubstr check fail normally and show the text it expected.
  if (!fs::is_directory(log_dir)) return all;
  for (const auto& e : fs::directory_iterator(log_dir)) {
    std::string name = e.path().filename().string();
    // The level has to stand between two dots in the file name: with "ERROR", a name like
    // "a.ERROR.b" matches and "a.ERROR" does not. Symbolic links are skipped, so a log that is
    // also reachable through a link in the same directory is not read twice.
    if (!e.is_symlink() && name.find("." + level + ".") != std::string::npos) all += ReadFile(e.path());
  }
  return all;
}

// Tells whether a level has a log file at all. LevelLog cannot answer this, because an empty file
// and an absent one both give it an empty string; here an empty file counts as present.
bool HasLevelFile(const fs::path& log_dir, const std::string& level) {
  // With no log directory there can be no level file, so the no_files checks also pass for a run
  // that ended before it created any log.
  if (!fs::is_directory(log_dir)) return false;
  for (const auto& e : fs::directory_iterator(log_dir)) {
    std::string name = e.path().filename().string();
    // This is the same test as in LevelLog. Keep the two alike, or logged and no_files would
    // disagree about which files belong to a level.
    if (!e.is_symlink() && name.find("." + level + ".") != std::string::npos) return true;
  }
  return false;
}

// One run of kvr and what is expected of it. The tables fill it with designated initializers,
// which have to follow the order of declaration, so a new field must be placed with that in mind.
// A field left out adds no expectation, with two exceptions: a missing err_regex demands an empty
// standard error, and a missing status becomes 0.
struct CliCase {
  std::string name;
  // "{data}" stands for the fixture directory, "{dir}" for the scratch
  // directory kvr runs in.
  std::vector<std::string> args;
  // The tables below expect 0 for the version banner, 1 for a failure that ends the run with a
  // message on standard error, 2 for option errors and help, 3 for a run in which a migration or
  // dump failed, and 255 for parameters that are refused with a message on standard output.
  int status;
  // Exact standard output, when set.
  std::optional<std::string> out_exact = {};
  // Plain texts that must occur somewhere in standard output, in any order. Placeholders are
  // expanded here, which is not done for out_exact.
  std::vector<std::string> out_has = {};
  // Texts that must not occur. Such a check also passes when kvr rewords the message, so a text
  // listed here has to be kept in step with the program's wording or it stops testing anything.
  std::vector<std::string> out_lacks = {};
  // The expression is searched for, not matched against the whole stream, so a case that cares
  // about the surroundings needs ^ and $. The pattern ".*" accepts anything, an empty stream
  // included, and marks cases in which standard error does not matter.
  std::string err_regex = {};  // "" : standard error must be empty
  // Files created in the scratch directory before the run.
  std::map<std::string, std::string> files = {};
  // Log directory, relative to the scratch directory.
  std::string log_dir = "log";
  // (level, text) pairs that must be in that level's log files.
  std::vector<std::pair<std::string, std::string>> logged = {};
  // Levels that must have no file.
  std::vector<std::string> no_files = {};
};

// Replaces each placeholder wherever it occurs. With a scratch directory of /tmp/x/run,
// "{dir}/work" becomes "/tmp/x/run/work". Text without placeholders comes back unchanged, so
// callers can pass any string through it.
std::string Expand(std::string text, const fs::path& dir) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"{data}", kData},
                            std::pair<std::string, std::string>{"{dir}", dir.string()}}) {
    // The search starts again from the beginning after each replacement. It comes to an end
    // because a replaced placeholder is gone from the text, which requires that neither path
    // contains its own placeholder.
    for (std::size_t p; (p = text.find(key)) != std::string::npos;) text.replace(p, key.size(), value);
  }
  return text;
}

// GoogleTest builds a new fixture for each case, so each one gets its own directory tree and no
// configuration, log or queue file can carry over from one run to the next.
class CliTest : public testing::TestWithParam<CliCase> {
 protected:
  CliTest() {
    root_ = kvr::test::MakeTempDir("kvr-cli");
    // kvr runs in "run", while its captured streams go to "capture" beside it. Kept apart, the
    // capture files cannot be mistaken for something kvr left in its working directory.
    fs::create_directory(root_ / "run");
    fs::create_directory(root_ / "capture");
  }
  // The destructor runs whether or not the expectations held, so a failed case leaves no files to
  // look at; its failure message has to carry what is needed.
  ~CliTest() override { fs::remove_all(root_); }
  fs::path root_;
};

// The single test body behind all the tables: it prepares the files, runs kvr once, then compares
// status, streams and logs. It uses EXPECT rather than ASSERT throughout, so one run reports every
// mismatch, and a wrong status does not hide the log that would explain it.
TEST_P(CliTest, StatusStreamsAndLogs) {
  const CliCase& c = GetParam();
  const fs::path dir = root_ / "run";
  for (const auto& [name, content] : c.files) {
    // A file name may contain directories, and these are created first. The entry "log/.keep" uses
    // this to provide a "log" directory before kvr starts.
    fs::create_directories((dir / name).parent_path());
    // The stream is a temporary that closes at the end of this statement, so the content is on
    // disk before kvr is launched. Binary mode keeps newlines as written. Placeholders are
    // expanded in the content but not in the file name.
    std::ofstream(dir / name, std::ios::binary) << Expand(content, dir);
  }
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(Expand(a, dir));

  RunResult r = RunKvr(args, dir, root_ / "capture");
  // Both streams are added to the message, since an unexpected status is usually explained by what
  // kvr printed.
  EXPECT_EQ(r.status, c.status) << "stdout:\n" << r.out << "stderr:\n" << r.err;
  // An optional separates "not checked" from "must be empty": a case with out_exact = "" demands
  // that nothing was printed, while one without the field makes no such demand.
  if (c.out_exact) {
    EXPECT_EQ(r.out, *c.out_exact);
  }
  for (const std::string& s : c.out_has) EXPECT_THAT(r.out, HasSubstr(Expand(s, dir)));
  for (const std::string& s : c.out_lacks) EXPECT_THAT(r.out, Not(HasSubstr(Expand(s, dir))));
  // The empty pattern needs a branch of its own, because as a regular expression it would match
  // any output and the check could never fail.
  if (c.err_regex.empty()) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_THAT(r.err, ContainsRegex(Expand(c.err_regex, dir)));
  }
  // Cases that pass -w expect the logs under that directory and set log_dir to "work/log"; the
  // others use the default "log" in the current directory.
  const fs::path log_dir = dir / c.log_dir;
  for (const auto& [level, text] : c.logged) {
    // The text is looked for literally, so brackets stay unescaped here although the same message
    // needs them escaped in err_regex. The level is added to the output because one case may check
    // several.
    EXPECT_THAT(LevelLog(log_dir, level), HasSubstr(Expand(text, dir))) << level;
  }
  for (const std::string& level : c.no_files) {
    EXPECT_FALSE(HasLevelFile(log_dir, level)) << level;
  }
}

// Makes the case name the last part of the test name, as in
// Version/CliTest.StatusStreamsAndLogs/Alone. GoogleTest requires names that are unique within one
// instantiation and made of letters, digits and underscores; separate tables may reuse a name.
std::string CaseName(const testing::TestParamInfo<CliCase>& info) { return info.param.name; }

// Compared as the complete standard output, so the empty line before it and the newline after it
// count. The version also appears in the log texts of CommandLineConfig, which have to change
// together with this one.
const std::string kBanner = "\nZykora Migrator kvr-1.2.0\n";
// Built from kBinary, which must be defined above it: within one file, such globals are
// initialized in the order in which they are written. It is used as part of a pattern in
// err_regex.
const std::string kUsage = "Usage of " + kBinary + ":\n";
// The smallest configuration that passes the configuration checks: a known log level and one type
// enabled for migration. Cases that use it get as far as the checks on modes, accounts and CSV
// files.
const std::map<std::string, std::string> kConfig = {
    {"config.toml", "[log]\nlevel = \"info\"\n[Migrate]\ncontacts = true\n"}};

// The version option takes precedence over the checks on values. BeforeEveryCheck combines two
// modes, a refused log level, a configuration file and a CSV file that do not exist, and a source
// directory outside load mode, yet it must print the banner, exit with 0 and leave no INFO or
// ERROR log. Only a command line that cannot be parsed comes first, as UndefinedWithVersion shows
// below.
INSTANTIATE_TEST_SUITE_P(
    Version, CliTest,
    testing::Values(CliCase{.name = "Alone", .args = {"-v"}, .status = 0, .out_exact = kBanner},
                    CliCase{.name = "LongName", .args = {"--version"}, .status = 0, .out_exact = kBanner},
                    CliCase{.name = "BeforeEveryCheck",
                            .args = {"-o", "-q", "-l", "warn", "-s", "x", "-c", "/nonexistent.toml", "-v",
                                     "-f", "missing.csv", "--srcdir", "d"},
                            .status = 0,
                            .out_exact = kBanner,
                            .no_files = {"INFO", "ERROR"}}),
    CaseName);

// Options that cannot be parsed, and requests for help, end with status 2 and the usage on
// standard error, while standard output stays empty. The help cases anchor the usage at the start
// because nothing may precede it. For errors a message comes first: Undefined expects a line
// containing "--bogus", then the usage heading, then -c as the first option listed.
INSTANTIATE_TEST_SUITE_P(
    OptionErrors, CliTest,
    testing::Values(
        CliCase{.name = "Undefined",
                .args = {"-o", "--bogus"},
                .status = 2,
                .out_exact = "",
                .err_regex = "--bogus[^\n]*\n" + kUsage + "  -c, --config string\n"},
        CliCase{.name = "UndefinedWithVersion",
                .args = {"-v", "-x"},
                .status = 2,
                .out_exact = "",
                .err_regex = kUsage},
        CliCase{.name = "MissingValue",
                .args = {"-o", "-u", "a", "-p"},
                .status = 2,
                .out_exact = "",
                .err_regex = kUsage},
        CliCase{.name = "ShortHelp", .args = {"-h"}, .status = 2, .out_exact = "", .err_regex = "^" + kUsage},
        CliCase{.name = "LongHelp",
                .args = {"-o", "--help"},
                .status = 2,
                .out_exact = "",
                .err_regex = "^" + kUsage}),
    CaseName);

// Giving -s or -l is enough for kvr to do without a configuration file; most of these runs have
// none, and the Debug case names one that does not exist. The checks go source, destination,
// level: -l alone is told about the source, -s alone about the destination, and -s with -d about
// the level. Level names are accepted in any case. LevelAlone also shows what happens without a
// "log" directory: standard error then mentions "open log/". The Debug case expects one error in
// the files of all four levels, TRACE to ERROR.
INSTANTIATE_TEST_SUITE_P(
    CommandLineConfig, CliTest,
    testing::Values(
        CliCase{.name = "LevelAlone",
                .args = {"-l", "DEBUG"},
                .status = 255,
                .out_has = {"Source server imap uri not specified: -s server\n"},
                .err_regex = "open log/"},
        CliCase{.name = "NoLevel",
                .args = {"-s", "imap://a", "-d", "imap://b"},
                .status = 255,
                .out_has = {"Invalid Log Level or not specified (level can be INFO or DEBUG): -l level"},
                .err_regex = ".*"},
        CliCase{.name = "NoDestination",
                .args = {"-s", "imap://a", "-l", "INFO"},
                .status = 255,
                .out_has = {"Destination server (Zykora) imap uri not specified: -d server"},
                .err_regex = ".*"},
        CliCase{.name = "WarnRefused",
                .args = {"-s", "imap://a", "-d", "imap://b", "-l", "warn"},
                .status = 255,
                .out_has = {"Invalid Log Level"},
                .err_regex = ".*"},
        // Before logging starts, a "log" directory in the current one takes
        // the line, with the source place in the prefix.
        CliCase{.name = "EarlyLineInCurrentLog",
                .args = {"-s", "imap://a"},
                .status = 255,
                .out_has = {"Destination server (Zykora)"},
                .files = {{"log/.keep", ""}},
                .logged = {{"ERROR", ".cpp:"}, {"ERROR", "] Destination server (Zykora)"}},
                .no_files = {"INFO"}},
        CliCase{.name = "DebugSkipsTheFileAndTraces",
                .args = {"-s", "imaps://a", "-d", "imap://b:1143", "-l", "Debug", "-c", "/nonexistent.toml",
                         "-w", "{dir}/work"},
                .status = 255,
                .out_has = {kNoMode},
                .log_dir = "work/log",
                .logged = {{"TRACE", "] Zykora Migrator version kvr-1.2.0\n"},
                           {"TRACE", kNoMode},
                           {"INFO", kNoMode},
                           {"WARN", kNoMode},
                           {"ERROR", kNoMode}}},
        CliCase{.name = "InfoWritesNoTrace",
                .args = {"-s", "imap://a", "-d", "imap://b", "-l", "info", "-o", "-q"},
                .status = 255,
                .out_has = {kNoMode},
                .logged = {{"INFO", "Zykora Migrator version kvr-1.2.0"}},
                .no_files = {"TRACE"}},
        CliCase{.name = "InvalidSourceUri",
                .args = {"-s", "kerio.example.com:143", "-d", "imap://b", "-l", "INFO", "-o"},
                .status = 1,
                .out_exact = "",
                .err_regex = std::string(kDated) + "Source Server URI is invalid\n$",
                .no_files = {"INFO", "ERROR"}},
        CliCase{.name = "InvalidDestinationUri",
                .args = {"-s", "IMAPS://a", "-d", "imap://b:port", "-l", "INFO", "-o"},
                .status = 1,
                .out_exact = "",
                .err_regex = std::string(kDated) + "Destination Server URI is invalid\n$"}),
    CaseName);

// Shows which configuration file is read. A relative path is taken from the -w directory, an
// absolute one is used as it is, and config.toml is the default. RelativeToWorkingDir plants a
// broken file at the same path under the current directory, so reading the wrong one would end
// with status 1. The cases that succeed in reading still expect 255, because they give no mode;
// reaching kNoMode proves that the file was accepted. The TRACE log proves that its debug level
// was applied, and section and key names are matched regardless of case.
INSTANTIATE_TEST_SUITE_P(
    ConfigFile, CliTest,
    testing::Values(CliCase{.name = "MissingDefault",
                            .args = {"-o", "-u", "a", "-p", "b"},
                            .status = 1,
                            .out_exact = "",
                            .err_regex = std::string(kDated) +
                                         "Failed to read the configuration file: open config.toml: No such "
                                         "file or directory\n$",
                            .no_files = {"INFO", "ERROR"}},
                    CliCase{.name = "Malformed",
                            .args = {"-o", "-c", "{data}/malformed.toml"},
                            .status = 1,
                            .out_exact = "",
                            .err_regex = std::string(kDated) + "Error parsing configuration file: .*line 3"},
                    CliCase{.name = "RelativeToWorkingDir",
                            .args = {"-w", "work", "-c", "conf/k.toml"},
                            .status = 255,
                            .out_has = {kNoMode},
                            .files = {{"work/conf/k.toml", "[LOG]\nLevel = \"DEBUG\"\n"},
                                      {"conf/k.toml", "this is = = not toml"}},
                            .log_dir = "work/log",
                            .logged = {{"TRACE", "Zykora Migrator version"}}},
                    CliCase{.name = "RelativeNotFromCurrentDir",
                            .args = {"-w", "work", "-c", "k.toml"},
                            .status = 1,
                            .out_exact = "",
                            .err_regex = "Failed to read the configuration file: open work/k.toml: ",
                            .files = {{"k.toml", "[log]\nlevel = \"info\"\n"}}},
                    CliCase{.name = "AbsoluteIgnoresWorkingDir",
                            .args = {"-w", "{dir}/work", "-c", "{dir}/abs.toml"},
                            .status = 255,
                            .out_has = {kNoMode},
                            .files = {{"abs.toml", "[log]\nlevel = \"debug\"\n"}},
                            .log_dir = "work/log",
                            .logged = {{"TRACE", kNoMode}}},
                    CliCase{.name = "WorkingDirConfigByDefault",
                            .args = {"-w", "{dir}/work", "--continuous", "yes"},
                            .status = 255,
                            .out_has = {kNoMode},
                            .files = {{"work/config.toml", "[log]\nlevel = \"info\"\n"}},
                            .log_dir = "work/log",
                            .logged = {{"ERROR", kNoMode}}}),
    CaseName);

// A file that cannot mean what it says stops the run before anything is
// done; keys it does not know are only warned about, on standard error and
// in the WARN log.
const std::string kNothingToMigrate =
    "Nothing to migrate: the configuration file config.toml enables no PIM type; set one or more of "
    "contacts, events, tasks and notes to true in \\[Migrate\\]\n$";
INSTANTIATE_TEST_SUITE_P(
    ConfigChecks, CliTest,
    testing::Values(
        CliCase{.name = "NoMigrateSection",
                .args = {"-o", "-u", "a", "-p", "b"},
                .status = 1,
                .out_exact = "",
                .err_regex = std::string("^") + kDated + kNothingToMigrate,
                .files = {{"config.toml", "[log]\nlevel = \"info\"\n"}},
                .no_files = {"INFO"}},
        CliCase{.name = "OnlyMisspelledKeys",
                .args = {"-q", "-u", "a", "-p", "b"},
                .status = 1,
                .out_exact = "",
                .err_regex =
                    std::string("^") + kDated +
                    "Unknown key \\[Migrate\\] contact in the configuration file config.toml, line 2, is "
                    "ignored; did you mean \\[Migrate\\] contacts\\?\n" +
                    kDated + kNothingToMigrate,
                .files = {{"config.toml", "[Migrate]\ncontact = true\nevents = false\n"}}},
        CliCase{.name = "WrongTypeNamesTheKey",
                .args = {"-o", "-u", "a", "-p", "b"},
                .status = 1,
                .out_exact = "",
                .err_regex = std::string("^") + kDated +
                             "Invalid value in the configuration file config.toml, line 4: \\[Network\\] "
                             "idle_timeout = \"abc\" must be a whole number of seconds",
                .files = {{"config.toml", "[Migrate]\nnotes = true\n[Network]\nidle_timeout = \"abc\"\n"}}},
        CliCase{.name = "UnknownKeysAreWarnedAbout",
                .args = {"-o", "-u", "a", "-p", "b"},
                .status = 3,
                .out_has = {"] Migration for a failed: "},
                .err_regex = std::string("^") + kDated +
                             "Unknown log level \"warn\" for \\[Log\\] level in the configuration file "
                             "config.toml, line 2: the known levels are INFO and DEBUG; INFO is used\n",
                .files = {{"config.toml", "[Log]\nlevel = \"warn\"\n[Migrate]\nnotes = true\n"}},
                .logged = {{"WARN", "] Unknown log level \"warn\" for [Log] level"}}},
        // A dump takes every item whatever [Migrate] says.
        CliCase{.name = "DumpNeedsNoPimType",
                .args = {"--dump", "-u", "a", "-p", "b"},
                .status = 3,
                .out_has = {"[a] Dump summary: 0 items in 0 folders: 0 written, 0 failed, "},
                .err_regex = "Could not connect to source server: ",
                .files = {{"config.toml", "[log]\nlevel = \"info\"\n"}}}),
    CaseName);

// Each case starts from kConfig, so only the mode rules can refuse it, and standard error must
// stay empty. Many command lines break several rules at once to pin down which is reported. The
// CSV file is read before the load rules: a missing or empty one is reported without "In load
// mode". LoadNoSrcdir also lacks an account, yet the source directory is named; SrcdirOutsideLoad
// gives both load options, and again the source directory comes first. With a CSV file, -p alone
// is already too much; without one, -u alone is too little.
INSTANTIATE_TEST_SUITE_P(
    ModeChecks, CliTest,
    testing::Values(CliCase{.name = "TwoModes",
                            .args = {"-o", "-q", "-u", "a", "-p", "b"},
                            .status = 255,
                            .out_has = {kNoMode},
                            .files = kConfig},
                    CliCase{.name = "LoadCsvMissingFirst",
                            .args = {"--load", "-f", "missing.csv"},
                            .status = 255,
                            .out_has = {"Cannot find the CSV input file: missing.csv\n"},
                            .out_lacks = {"In load mode"},
                            .files = kConfig},
                    CliCase{.name = "LoadCsvEmptyFirst",
                            .args = {"--load", "-f", "{data}/empty.csv"},
                            .status = 255,
                            .out_has = {"No records read from the CVS file: {data}/empty.csv\n"},
                            .out_lacks = {"In load mode"},
                            .files = kConfig},
                    CliCase{.name = "LoadWithCsv",
                            .args = {"--load", "-f", "{data}/users.csv"},
                            .status = 255,
                            .out_has = {"In load mode, a CSV input file must not be specified\n"},
                            .files = kConfig},
                    CliCase{.name = "LoadNoSrcdir",
                            .args = {"--load", "--targetfolder", "t"},
                            .status = 255,
                            .out_has = {"In load mode, a source directory must be specified\n"},
                            .files = kConfig},
                    CliCase{.name = "LoadNoFolder",
                            .args = {"--load", "--srcdir", "d", "-u", "a", "-p", "b"},
                            .status = 255,
                            .out_has = {"In load mode, a target IMAP folder must be specified\n"},
                            .files = kConfig},
                    CliCase{.name = "LoadNoPassword",
                            .args = {"--load", "--srcdir", "d", "--targetfolder", "t", "-e", "a@x"},
                            .status = 255,
                            .out_has = {"In load mode, the username and password on the target server must "
                                        "be specified\n"},
                            .files = kConfig},
                    CliCase{.name = "SrcdirOutsideLoad",
                            .args = {"-o", "--srcdir", "d", "--targetfolder", "t"},
                            .status = 255,
                            .out_has = {"The source directory must only be specified in load mode\n"},
                            .files = kConfig},
                    CliCase{.name = "FolderOutsideLoad",
                            .args = {"-b", "--targetfolder", "t"},
                            .status = 255,
                            .out_has = {"The target IMAP folder must only be specified in load mode\n"},
                            .files = kConfig},
                    CliCase{.name = "CsvAndAccount",
                            .args = {"--dump", "-f", "{data}/users.csv", "-p", "x"},
                            .status = 255,
                            .out_has = {"In queue, one and dump modes, when providing a CSV input file, the "
                                        "username and password must not be provided - they are taken from "
                                        "the CSV file\n"},
                            .files = kConfig},
                    CliCase{.name = "NoAccount",
                            .args = {"-q", "-u", "a@x"},
                            .status = 255,
                            .out_has = {"In queue, one and dump modes, when not providing a CSV input file, "
                                        "both the username and password must be provided\n"},
                            .files = kConfig},
                    // The configuration names no server, so each migration fails at
                    // once and says for whom; the exit status says not all went well.
                    CliCase{
                        .name = "EmailStandsInForUsername",
                        .args = {"-o", "-e", "a@x", "-p", "Zq9-secret"},
                        .status = 3,
                        .out_has = {"] Migration for a@x failed: ", "\n[a@x] Summary: 0 items in 0 folders"},
                        .out_lacks = {"Zq9-secret"},
                        .files = kConfig},
                    CliCase{.name = "OneWithCsv",
                            .args = {"-o", "-f", "{data}/users.csv"},
                            .status = 3,
                            .out_has = {"] Migration for u1@example.com failed: ",
                                        "] Migration for u2@example.com failed: ",
                                        "\n[u1@example.com] Summary: ", "\n[u2@example.com] Summary: "},
                            .out_lacks = {"Ingoring", "secret"},
                            .files = kConfig}),
    CaseName);

// A failure that no mode catches ends kvr with status 1, on standard error
// and in the error log; here the daemon finds a queue file in which nobody
// was ever queued.
INSTANTIATE_TEST_SUITE_P(
    EscapedFailures, CliTest,
    testing::Values(CliCase{
        .name = "DaemonWithoutQueue",
        .args = {"-b"},
        .status = 1,
        .out_exact = "",
        .err_regex =
            std::string(kDated) +
            "The queue bucket does not exist in the DB - please initialize by running kvr_adduser\n$",
        .files = kConfig,
        .logged = {{"ERROR",
                    "] The queue bucket does not exist in the DB - please initialize by running "
                    "kvr_adduser\n"}}}),
    CaseName);

// Rows are numbered from 0 and the first is data like the rest, so a heading becomes a user called
// "email". A row without username or password is skipped and the others still run, giving status
// 3; the username is checked first. If no row is left the result is 255, as in AllRowsBad, where
// row 0 lacks the username and row 1 the password. An empty file and a directory end the same way.
// In ControlBytesOfNamesAreEscaped the newline inside the quoted name is printed as the four
// characters \x0A, so the rest of the name stays on the same line.
INSTANTIATE_TEST_SUITE_P(
    CsvFiles, CliTest,
    testing::Values(
        CliCase{.name = "HeaderRowIsAUser",
                .args = {"-o", "-f", "{data}/header_only.csv"},
                .status = 3,
                .out_has = {"] Migration for email failed: "},
                .out_lacks = {"No records", "Ingoring"},
                .files = kConfig},
        CliCase{.name = "EmptyPasswordRowZero",
                .args = {"-o", "-f", "{data}/row0_empty_password.csv"},
                .status = 3,
                .out_has = {"] Ingoring entry with empty password in CSV, row: 0\n",
                            "] Migration for u2@example.com failed: "},
                .out_lacks = {"Migration for u1@example.com"},
                .files = kConfig,
                .logged = {{"ERROR", "Ingoring entry with empty password in CSV, row: 0"}}},
        CliCase{.name = "EmptyUserAndPasswordReportsTheUser",
                .args = {"-o", "-f", "{data}/row0_both_empty.csv"},
                .status = 3,
                .out_has = {"] Ingoring entry with empty username in CSV, row: 0\n",
                            "] Migration for u2@example.com failed: "},
                .out_lacks = {"empty password"},
                .files = kConfig},
        // The row that ends the reading is reported (without its fields:
        // they hold a password), the rows before it are used.
        CliCase{.name = "OtherFieldCountEndsReading",
                .args = {"-o", "-f", "{data}/field_count.csv"},
                .status = 3,
                .out_has = {"] Migration for u1@example.com failed: "},
                .out_lacks = {"Ingoring", "u2@example.com", "secret"},
                .files = kConfig,
                .logged = {{"ERROR",
                            "] Reading of the CSV input file {data}/field_count.csv stopped at row 1 (it "
                            "has 3 fields, the first row has 2); that row and the rows after it are not "
                            "used\n"}}},
        CliCase{.name = "BrokenQuotingEndsReading",
                .args = {"-o", "-f", "{data}/broken_quote.csv"},
                .status = 3,
                .out_has = {"] Migration for u1@example.com failed: "},
                .out_lacks = {"Ingoring", "u2@example.com", "secret"},
                .files = kConfig,
                .logged = {{"ERROR",
                            "] Reading of the CSV input file {data}/broken_quote.csv stopped at row 1 "
                            "(its quoting is broken); that row and the rows after it are not used\n"}}},
        CliCase{.name = "WholeFileReadReportsNoStop",
                .args = {"-o", "-f", "{data}/users.csv"},
                .status = 3,
                .out_has = {"] Migration for u2@example.com failed: "},
                .out_lacks = {"Reading of the CSV input file"},
                .files = kConfig},
        // A name from the file cannot start a line of its own in the log or
        // on the console.
        CliCase{.name = "ControlBytesOfNamesAreEscaped",
                .args = {"-o", "-f", "names.csv"},
                .status = 3,
                .out_has = {"] Migration for evil\\x0AE00:00:00] forged failed: ",
                            "\n[evil\\x0AE00:00:00] forged] Summary: "},
                .out_lacks = {"\nE00:00:00] forged"},
                .files = {{"config.toml", kConfig.at("config.toml")},
                          {"names.csv", "\"evil\nE00:00:00] forged\",pw\n"}},
                .logged = {{"ERROR", "] Migration for evil\\x0AE00:00:00] forged failed: "},
                           {"INFO", "] [evil\\x0AE00:00:00] forged] Summary: "}}},
        CliCase{.name = "AllRowsBad",
                .args = {"-o", "-f", "{data}/all_bad.csv"},
                .status = 255,
                .out_has = {"Ingoring entry with empty username in CSV, row: 0\n",
                            "Ingoring entry with empty password in CSV, row: 1\n",
                            "No records read from the CVS file: {data}/all_bad.csv\n"},
                .out_lacks = {"Migration for"},
                .files = kConfig},
        CliCase{.name = "EmptyFile",
                .args = {"-o", "-f", "{data}/empty.csv"},
                .status = 255,
                .out_has = {"No records read from the CVS file: {data}/empty.csv\n"},
                .files = kConfig},
        CliCase{.name = "BatchStillNeedsAUser",
                .args = {"-b", "-f", "{data}/all_bad.csv"},
                .status = 255,
                .out_has = {"No records read from the CVS file: "},
                .out_lacks = {"not available", "Migration for"},
                .files = kConfig},
        CliCase{.name = "Missing",
                .args = {"-b", "-f", "nope.csv"},
                .status = 255,
                .out_has = {"Cannot find the CSV input file: nope.csv\n"},
                .files = kConfig},
        CliCase{.name = "DirectoryYieldsNoRecords",
                .args = {"-o", "-f", "{data}"},
                .status = 255,
                .out_has = {"No records read from the CVS file: {data}\n"},
                .files = kConfig}),
    CaseName);

}  // namespace
