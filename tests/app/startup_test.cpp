/*
 * Checks the decisions taken at startup from the options and the configuration: where the settings
 * come from, which paths and mode apply, whether the options fit the mode, whether admin logins
 * and CA files are usable, and what the daemon is started with. Most cases build their options
 * with Make from short field names. Where several things are wrong at once, the expected message
 * shows which check comes first, so reordering the checks can fail these tests even if each check
 * still works.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>

#include "app/startup.h"

namespace kvr::app {
namespace {

// The three messages are compared in full, so rewording one in the program means changing it here
// too.
constexpr const char* kNoSource = "Source server imap uri not specified: -s server";
constexpr const char* kNoDestination = "Destination server (Zykora) imap uri not specified: -d server";
constexpr const char* kBadLevel = "Invalid Log Level or not specified (level can be INFO or DEBUG): -l level";

// Builds options from the defaults by applying the pairs in order, with keys that mostly match the
// command line's letters. The key "mode" is special: each letter of its value sets one flag, so
// "oq" sets both one and queue and allows conflicting modes to be tested.
Options Make(std::initializer_list<std::pair<std::string, std::string>> fields) {
  Options o;
  for (const auto& [k, v] : fields) {
    if (k == "s")
      o.source_server = v;
    else if (k == "d")
      o.destination_server = v;
    else if (k == "l")
      o.log_level = v;
    else if (k == "c")
      o.config = v;
    else if (k == "w")
      o.workingdir = v;
    else if (k == "u")
      o.username = v;
    else if (k == "p")
      o.password = v;
    else if (k == "f")
      o.csvinputfile = v;
    else if (k == "srcdir")
      o.srcdir = v;
    else if (k == "targetfolder")
      o.targetfolder = v;
    else if (k == "continuous")
      o.continuous = v;
    else if (k == "mode") {
      for (char m : v) {
        if (m == 'o') o.one = true;
        if (m == 'q') o.queue = true;
        if (m == 'b') o.batch = true;
        if (m == 'D') o.dump = true;
        if (m == 'L') o.load = true;
      }
    } else {
      // Without this a misspelt key would leave the defaults in place and the case would test
      // something else.
      ADD_FAILURE() << "unknown field " << k;
    }
  }
  return o;
}

// Setting any of source, destination or log level selects the command line and then requires all
// three; a config path alone does not. The checks run in that order: with only a source, the
// missing destination is reported although the level is missing too. The level is accepted in any
// of the letter cases tried, such as "info" and "Debug".
TEST(ChooseConfigSourceTest, CommandLineNeedsAllThreeInOrder) {
  struct Case {
    Options options;
    const char* error;  // nullptr: accepted
    // Compared only for accepted cases, so rejected ones leave it at its default.
    ConfigSource want = ConfigSource::kFile;
  };
  const Case cases[] = {
      {Make({}), nullptr, ConfigSource::kFile},
      {Make({{"c", "/etc/kvr.toml"}}), nullptr, ConfigSource::kFile},
      {Make({{"l", "DEBUG"}}), kNoSource},
      {Make({{"d", "imap://b"}, {"l", "INFO"}}), kNoSource},
      {Make({{"s", "imap://a"}}), kNoDestination},
      {Make({{"s", "imap://a"}, {"d", "imap://b"}}), kBadLevel},
      {Make({{"s", "imap://a"}, {"d", "imap://b"}, {"l", "warn"}}), kBadLevel},
      {Make({{"s", "imap://a"}, {"d", "imap://b"}, {"l", "info"}}), nullptr, ConfigSource::kCommandLine},
      {Make({{"s", "imap://a"}, {"d", "imap://b"}, {"l", "Debug"}, {"c", "x.toml"}}), nullptr,
       ConfigSource::kCommandLine},
  };
  for (const Case& c : cases) {
    auto got = ChooseConfigSource(c.options);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.has_value()) << c.error;
      EXPECT_EQ(got.error().message, c.error);
    } else {
      // The text after << is evaluated only if the check fails, so error() is asked only of a
      // result that holds one.
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A relative config path is joined to the working directory and the result normalized: "work" with
// "../k.toml" gives "k.toml". An absolute one stands as it is, and the log directory stays under
// the working directory even then.
TEST(PathsTest, ConfigFileAndLogDirectory) {
  struct Case {
    Options options;
    std::string conf, log;
  };
  const Case cases[] = {
      {Make({}), "config.toml", "log"},
      {Make({{"w", "/srv/kvr"}}), "/srv/kvr/config.toml", "/srv/kvr/log"},
      {Make({{"w", "/srv/kvr/"}, {"c", "conf/k.toml"}}), "/srv/kvr/conf/k.toml", "/srv/kvr/log"},
      {Make({{"w", "/srv/kvr"}, {"c", "/etc/k.toml"}}), "/etc/k.toml", "/srv/kvr/log"},
      {Make({{"w", "work"}, {"c", "../k.toml"}}), "k.toml", "work/log"},
      {Make({{"w", ""}}), "config.toml", "log"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConfFilePath(c.options), c.conf) << c.options.workingdir << " " << c.options.config;
    EXPECT_EQ(LogDir(c.options), c.log) << c.options.workingdir;
  }
}

// The comparison is exact, unlike the one for the log level: "YES" and "true" count as no and
// raise no error.
TEST(ContinuousEnabledTest, OnlyLowerCaseYes) {
  const std::pair<const char*, bool> cases[] = {{"yes", true},   {"no", false},  {"YES", false},
                                                {"true", false}, {"Yes", false}, {"", false}};
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(ContinuousEnabled(Make({{"continuous", value}})), want) << value;
  }
}

TEST(SelectModeTest, ExactlyOneModeOption) {
  const std::pair<const char*, std::optional<Mode>> cases[] = {
      {"", std::nullopt},   {"o", Mode::kOne},    {"q", Mode::kQueue},
      {"b", Mode::kBatch},  {"D", Mode::kDump},   {"L", Mode::kLoad},
      {"oq", std::nullopt}, {"bL", std::nullopt}, {"oqbDL", std::nullopt},
  };
  for (const auto& [modes, want] : cases) {
    // Continuous is set in every case to show that it does not count as a mode.
    auto got = SelectMode(Make({{"mode", modes}, {"continuous", "yes"}}));
    if (want) {
      ASSERT_TRUE(got.has_value()) << modes;
      EXPECT_EQ(*got, *want) << modes;
    } else {
      // No mode and several modes end in the same message, so callers cannot tell them apart by
      // it.
      ASSERT_FALSE(got.has_value()) << modes;
      EXPECT_EQ(got.error().message,
                "Please specify the parameters to run with:\n\t\t-o (one time migration)\n\t\t-q "
                "(add user to migration queue and start the daemon)\n\t\t-c (path to config "
                "file)\n\t\t-u (username/email address of the user to migrate)\n\t\t-p (password "
                "of the user to migrate)\n\t\t-f (path to user_list_csv_file)\n\t\t-v (display "
                "the current version)");
    }
  }
}

// Load mode is checked for a CSV file, source directory, target folder and account, in that order:
// the first case lacks the last three but is told about the CSV file. Batch mode accepts a CSV
// file together with a username, which queue mode refuses.
TEST(CheckModeOptionsTest, ChecksInOrder) {
  constexpr const char* kLoadCsv = "In load mode, a CSV input file must not be specified";
  constexpr const char* kLoadDir = "In load mode, a source directory must be specified";
  constexpr const char* kLoadFolder = "In load mode, a target IMAP folder must be specified";
  constexpr const char* kLoadAccount =
      "In load mode, the username and password on the target server must be specified";
  // Checked before the folder, as the case with mode one and both options set shows.
  constexpr const char* kDirOutside = "The source directory must only be specified in load mode";
  constexpr const char* kFolderOutside = "The target IMAP folder must only be specified in load mode";
  // A username or a password alone is enough to conflict with the CSV file.
  constexpr const char* kCsvAndAccount =
      "In queue, one and dump modes, when providing a CSV input file, the username and password "
      "must not be provided - they are taken from the CSV file";
  // Half an account is refused like none: a username without a password, or the reverse.
  constexpr const char* kNoAccount =
      "In queue, one and dump modes, when not providing a CSV input file, both the username and "
      "password must be provided";
  struct Case {
    Mode mode;
    Options options;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {Mode::kLoad, Make({{"f", "u.csv"}}), kLoadCsv},
      {Mode::kLoad, Make({{"f", "u.csv"}, {"srcdir", "d"}, {"targetfolder", "t"}, {"u", "a"}, {"p", "b"}}),
       kLoadCsv},
      {Mode::kLoad, Make({{"targetfolder", "t"}, {"u", "a"}, {"p", "b"}}), kLoadDir},
      {Mode::kLoad, Make({{"srcdir", "d"}, {"u", "a"}, {"p", "b"}}), kLoadFolder},
      {Mode::kLoad, Make({{"srcdir", "d"}, {"targetfolder", "t"}, {"u", "a"}}), kLoadAccount},
      {Mode::kLoad, Make({{"srcdir", "d"}, {"targetfolder", "t"}, {"p", "b"}}), kLoadAccount},
      {Mode::kLoad, Make({{"srcdir", "d"}, {"targetfolder", "t"}, {"u", "a"}, {"p", "b"}}), nullptr},
      {Mode::kOne, Make({{"srcdir", "d"}, {"targetfolder", "t"}}), kDirOutside},
      {Mode::kBatch, Make({{"targetfolder", "t"}}), kFolderOutside},
      {Mode::kBatch, Make({}), nullptr},
      {Mode::kBatch, Make({{"f", "u.csv"}, {"u", "a"}}), nullptr},
      {Mode::kQueue, Make({{"f", "u.csv"}, {"u", "a"}}), kCsvAndAccount},
      {Mode::kDump, Make({{"f", "u.csv"}, {"p", "b"}}), kCsvAndAccount},
      {Mode::kOne, Make({{"f", "u.csv"}}), nullptr},
      {Mode::kOne, Make({{"u", "a"}}), kNoAccount},
      {Mode::kQueue, Make({{"p", "b"}}), kNoAccount},
      {Mode::kDump, Make({{"u", "a"}, {"p", "b"}}), nullptr},
  };
  for (const Case& c : cases) {
    auto got = CheckModeOptions(c.options, c.mode);
    if (c.error == nullptr) {
      EXPECT_TRUE(got.has_value()) << static_cast<int>(c.mode) << ": " << got.error();
    } else {
      ASSERT_FALSE(got.has_value()) << static_cast<int>(c.mode) << " expected " << c.error;
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(ServerChecksTest, AdminLoginsAndCaFiles) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kvr-startup-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // Both files hold the same text and differ only in their permissions, so the refusal of the
  // second can come only from its mode.
  const std::string secret = (dir / "admin.pw").string(), open = (dir / "open.pw").string();
  for (const std::string& f : {secret, open}) std::ofstream(f) << "pw\n";
  // Set after writing, because a file with only the owner's read bit could not be opened for
  // writing.
  std::filesystem::permissions(secret, std::filesystem::perms::owner_read);
  std::filesystem::permissions(open,
                               std::filesystem::perms::owner_read | std::filesystem::perms::others_read);
  struct Case {
    std::vector<std::pair<std::string, std::string>> keys;  // under [ZykoraIMAP.Server]
    bool ca_only = false;
    std::string error;  // "" = accepted
  };
  // The admin user and its password file require each other. The accepted CA case points to a file
  // that holds just "pw", so the check asks whether the file can be read, not whether it contains
  // a certificate.
  const Case cases[] = {
      {{}, false, ""},
      {{{"admin_user", "a"}, {"admin_passfile", secret}}, false, ""},
      {{{"admin_user", "a"}}, false, "[ZykoraIMAP.Server] admin_user is set without admin_passfile"},
      {{{"admin_passfile", secret}}, false, "[ZykoraIMAP.Server] admin_passfile is set without admin_user"},
      {{{"admin_user", "a"}, {"admin_passfile", open}}, false, "can be read by its group or other users"},
      {{{"ca_file", secret}}, true, ""},
      {{}, true, "[ZykoraIMAP.Server] ca_only = true needs ca_file"},
      {{{"ca_file", (dir / "absent.pem").string()}}, false, "[ZykoraIMAP.Server] ca_file: cannot read"},
  };
  for (const Case& c : cases) {
    config::Configuration conf;
    for (const auto& [key, value] : c.keys) conf.Set("ZykoraIMAP.Server." + key, value);
    if (c.ca_only) conf.Set("ZykoraIMAP.Server.ca_only", true);
    Result<void> admins = CheckAdminLogins(conf);
    // The CA check runs only if the admin check passed; otherwise its error is carried over, so
    // one result covers both.
    Result<void> cas = admins ? CheckCaFiles(conf) : admins;
    if (c.error.empty()) {
      EXPECT_TRUE(cas.has_value()) << cas.error().message;
    } else {
      ASSERT_FALSE(cas.has_value()) << c.error;
      EXPECT_THAT(cas.error().message, ::testing::HasSubstr(c.error));
      // The line end matters: "pw" alone also occurs in the file names, which a message may
      // contain, while "pw" with a line end can come only from the content.
      EXPECT_THAT(cas.error().message, ::testing::Not(::testing::HasSubstr("pw\n")));
    }
  }
  std::filesystem::remove_all(dir);
}

// The pairs keep a fixed order, and one with an empty value is left out, which reduces the last
// case to -b. Paths are passed as given, not normalized as in ConfFilePath: "./work/" stays
// "./work/". Username, password, CSV file and continuous are not passed, so the password does not
// show in the daemon's argument list.
TEST(DaemonArgsTest, PairsInOrderOnlyWhenSet) {
  struct Case {
    Options options;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {Make({{"u", "a@x"}, {"p", "secret"}, {"mode", "q"}}), {"-b", "-c", "config.toml", "-w", "."}},
      {Make({{"s", "imaps://src"},
             {"d", "imap://dst"},
             {"l", "debug"},
             {"f", "u.csv"},
             {"continuous", "yes"}}),
       {"-b", "-c", "config.toml", "-s", "imaps://src", "-d", "imap://dst", "-l", "debug", "-w", "."}},
      {Make({{"c", "../k.toml"}, {"w", "./work/"}}), {"-b", "-c", "../k.toml", "-w", "./work/"}},
      {Make({{"c", ""}, {"w", ""}}), {"-b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DaemonArgs(c.options), c.want);
  }
}

}  // namespace
}  // namespace kvr::app
