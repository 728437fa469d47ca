#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.h"
#include "config/schema.h"
#include "support/files.h"

namespace kvr::config {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

class TempDir : public test::TempDir {
 public:
  TempDir() : test::TempDir("kvr-config") {}
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = *this / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
};

constexpr const char* kMixedCaseFile = R"(
[sourceimap.SERVER]
Address = "kerio.example.com"
PORT = 993

[ZykoraIMAP.server]
address = "zykora.example.com"
port = 143
Secure = true

[MIGRATE]
Contacts = true
events = false

[log]
LEVEL = "Debug"
)";

TEST(ReadConfigFileTest, KeysIgnoreLetterCaseAtEveryLevel) {
  TempDir dir;
  auto got = ReadConfigFile(dir.Write("config.toml", kMixedCaseFile));
  ASSERT_TRUE(got.has_value()) << got.error();
  const Configuration& c = *got;
  EXPECT_EQ(c.GetString("SourceIMAP.Server.address"), "kerio.example.com");
  EXPECT_EQ(c.GetInt("SourceIMAP.Server.port"), 993);
  EXPECT_EQ(c.GetString("sourceimap.server.ADDRESS"), "kerio.example.com");
  EXPECT_EQ(c.GetString("ZykoraIMAP.Server.address"), "zykora.example.com");
  EXPECT_EQ(c.GetInt("ZykoraIMAP.Server.port"), 143);
  EXPECT_TRUE(c.GetBool("ZykoraIMAP.Server.secure"));
  EXPECT_TRUE(c.GetBool("Migrate.contacts"));
  EXPECT_FALSE(c.GetBool("Migrate.events"));
  EXPECT_EQ(c.GetString("Log.level"), "Debug");
  // `secure` is told apart from "false" only by its presence.
  EXPECT_FALSE(c.Has("SourceIMAP.Server.secure"));
  EXPECT_TRUE(c.Has("zykoraimap.server.SECURE"));
  EXPECT_TRUE(c.Has("Migrate.events"));
}

TEST(ReadConfigFileTest, MissingKeysReadAsZeroValues) {
  TempDir dir;
  auto got = ReadConfigFile(dir.Write("config.toml", "[Other]\nx = 1\n"));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->GetString("SourceIMAP.Server.address"), "");
  EXPECT_EQ(got->GetInt("SourceIMAP.Server.port"), 0);
  EXPECT_FALSE(got->GetBool("Migrate.notes"));
  EXPECT_FALSE(got->Has("Migrate.notes"));
  // A table is not a value.
  EXPECT_FALSE(got->Has("Other"));
  EXPECT_EQ(got->GetInt("other.X"), 1);
}

TEST(ConfigurationTest, ValuesConvertToTheTypeRead) {
  struct Case {
    Configuration::Value value;
    std::string as_string;
    std::int64_t as_int;
    bool as_bool;
  };
  const Case cases[] = {
      {std::string("993"), "993", 993, false},
      {std::string("true"), "true", 0, true},
      {std::string("T"), "T", 0, true},
      {std::string("yes"), "yes", 0, false},
      {std::string("12x"), "12x", 0, false},
      {std::int64_t{143}, "143", 143, true},
      {std::int64_t{0}, "0", 0, false},
      {true, "true", 1, true},
      {false, "false", 0, false},
      {2.5, "2.5", 2, true},
  };
  for (const Case& c : cases) {
    Configuration conf;
    conf.Set("A.B", c.value);
    EXPECT_EQ(conf.GetString("a.b"), c.as_string) << c.as_string;
    EXPECT_EQ(conf.GetInt("a.b"), c.as_int) << c.as_string;
    EXPECT_EQ(conf.GetBool("a.b"), c.as_bool) << c.as_string;
  }
}

TEST(ReadConfigFileTest, FailureTexts) {
  TempDir dir;
  std::string missing = dir / "nothere.toml";
  auto got = ReadConfigFile(missing);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message,
            "Failed to read the configuration file: open " + missing + ": No such file or directory");

  got = ReadConfigFile(dir.path());
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message, StartsWith("Failed to read the configuration file: "));
  EXPECT_THAT(got.error().message, HasSubstr("Is a directory"));

  got = ReadConfigFile(dir.Write("bad.toml", "[Log]\nlevel = \"INFO\"\nport = = 3\n"));
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message, StartsWith("Error parsing configuration file: "));
  EXPECT_THAT(got.error().message, HasSubstr("line 3"));
}

// A value a known key cannot take stops the reading with an error naming the
// key and its line; so the file is never read as something it does not say.
TEST(ReadConfigFileTest, ValuesOfTheWrongTypeOrRangeAreErrors) {
  struct Case {
    std::string entry;  // under its section, on line 2
    std::string named;  // the key as the error names it
  };
  const Case cases[] = {
      {"[Network]\nidle_timeout = \"abc\"", "[Network] idle_timeout = \"abc\""},
      {"[Network]\nidle_timeout = -5", "[Network] idle_timeout = -5"},
      {"[Network]\nidle_timeout = 2.5", "[Network] idle_timeout = 2.5"},
      {"[Network]\npipeline = \"yes\"", "[Network] pipeline = \"yes\""},
      {"[Network]\npipeline = 2", "[Network] pipeline = 2"},
      {"[Network]\nmax_bytes_per_second = -1", "[Network] max_bytes_per_second = -1"},
      {"[Network]\nmax_bytes_per_second = \"1M\"", "[Network] max_bytes_per_second = \"1M\""},
      {"[SourceIMAP.Server]\nport = \"abc\"", "[SourceIMAP.Server] port = \"abc\""},
      {"[ZykoraIMAP.Server]\nport = 70000", "[ZykoraIMAP.Server] port = 70000"},
      {"[ZykoraIMAP.Server]\nport = 0", "[ZykoraIMAP.Server] port = 0"},
      {"[zykoraimap.server]\nSECURE = \"on\"", "[ZykoraIMAP.Server] secure = \"on\""},
      {"[SourceIMAP.Server]\naddress = 10", "[SourceIMAP.Server] address = 10"},
      {"[Migrate]\nmax_item_size = \"abc\"", "[Migrate] max_item_size = \"abc\""},
      {"[Migrate]\nmax_item_size = -1", "[Migrate] max_item_size = -1"},
      {"[Migrate]\ncontacts = \"yes\"", "[Migrate] contacts = \"yes\""},
      {"[Queue]\njobs = 0", "[Queue] jobs = 0"},
      {"[Queue]\njobs = 1000", "[Queue] jobs = 1000"},
      {"[Queue]\njobs = [1, 2]", "[Queue] jobs = [ 1, 2 ]"},
      {"[Migrate]\nexclude = [1]", "[Migrate] exclude = [ 1 ]"},
      {"[Migrate]\ninclude = [\"ok\", \"(unclosed\"]", "[Migrate] include = [ 'ok', '(unclosed' ]"},
  };
  TempDir dir;
  const std::string path = dir.Write("config.toml", "");
  for (const Case& c : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.entry << "\n";
    auto got = ReadConfigFile(path);
    ASSERT_FALSE(got.has_value()) << c.entry;
    EXPECT_THAT(got.error().message, StartsWith("Invalid value in the configuration file " + path +
                                                ", line 2: " + c.named + " must "))
        << c.entry;
  }
}

// The forms a key has always accepted stay accepted.
TEST(ReadConfigFileTest, AcceptedSpellingsOfValues) {
  TempDir dir;
  std::vector<std::string> warnings;
  auto got = ReadConfigFile(dir.Write("config.toml", R"(
[SourceIMAP.Server]
address = "kerio.example.com"
port = "993"
secure = "true"
[ZykoraIMAP.Server]
port = 65535
secure = 0
[Migrate]
contacts = 1
notes = "F"
max_item_size = 0
include = ["^Contacts$", "(?i)calendar"]
exclude = "^Archive/"
[Network]
idle_timeout = 0
pipeline = false
max_bytes_per_second = 1000000
[Queue]
jobs = 256
[Log]
level = "debug"
)"),
                            &warnings);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_THAT(warnings, testing::IsEmpty());
  EXPECT_EQ(got->GetInt("SourceIMAP.Server.port"), 993);
  EXPECT_TRUE(got->GetBool("SourceIMAP.Server.secure"));
  EXPECT_FALSE(got->GetBool("ZykoraIMAP.Server.secure"));
  EXPECT_TRUE(got->GetBool("Migrate.contacts"));
  EXPECT_FALSE(got->GetBool("Migrate.notes"));
  EXPECT_EQ(got->GetStrings("Migrate.include"), (std::vector<std::string>{"^Contacts$", "(?i)calendar"}));
  EXPECT_EQ(got->GetStrings("Migrate.exclude"), (std::vector<std::string>{"^Archive/"}));
  EXPECT_EQ(got->GetInt("Network.max_bytes_per_second"), 1000000);
}

// Unknown keys and log levels are read past with a warning that says where
// they are and what was probably meant.
TEST(ReadConfigFileTest, UnknownKeysAndLevelsAreWarnedAbout) {
  TempDir dir;
  const std::string path = dir.Write("config.toml", R"([Migrate]
contact = true
events = true
[Migrat]
notes = true
[Log]
level = "warn"
[Extra]
colour = "blue"
[SourceIMAP.Server]
adress = "kerio.example.com"
)");
  std::vector<std::string> warnings;
  auto got = ReadConfigFile(path, &warnings);
  ASSERT_TRUE(got.has_value()) << got.error();
  const std::string in = " in the configuration file " + path + ", line ";
  EXPECT_THAT(warnings,
              testing::UnorderedElementsAre(
                  "Unknown key [Migrate] contact" + in + "2, is ignored; did you mean [Migrate] contacts?",
                  "Unknown key [Migrat] notes" + in + "5, is ignored; did you mean [Migrate] notes?",
                  "Unknown log level \"warn\" for [Log] level" + in +
                      "7: the known levels are INFO and DEBUG; INFO is used",
                  "Unknown key [Extra] colour" + in + "9, is ignored",
                  "Unknown key [SourceIMAP.Server] adress" + in +
                      "11, is ignored; did you mean [SourceIMAP.Server] address?"));
  EXPECT_TRUE(got->GetBool("Migrate.events"));
  EXPECT_FALSE(got->GetBool("Migrate.contacts"));
}

TEST(MigratesAnythingTest, NeedsOnePimTypeSetToTrue) {
  Configuration none;
  none.Set("Migrate.contact", true);
  none.Set("Migrate.events", false);
  EXPECT_FALSE(MigratesAnything(none));
  Configuration one = none;
  one.Set("migrate.TASKS", true);
  EXPECT_TRUE(MigratesAnything(one));
  EXPECT_THAT(NothingToMigrate("c.toml"), HasSubstr("[Migrate]"));
  for (const char* key : {"contacts", "events", "tasks", "notes"}) {
    EXPECT_THAT(NothingToMigrate("c.toml"), HasSubstr(key));
  }
}

struct CommandLineCase {
  const char* source;
  const char* destination;
  const char* error = nullptr;  // nullptr when accepted
  const char* source_host = "";
  int source_port = 0;
  bool source_secure = false;
  int destination_port = 0;
  bool destination_secure = false;
};

TEST(ConfigFromUrisTest, FillsServerKeysAndEnablesEveryType) {
  const CommandLineCase cases[] = {
      {"imaps://src.example", "imap://dst.example", nullptr, "src.example", 993, true, 143, false},
      {"imap://src.example:993", "IMAPS://dst.example:1993", nullptr, "src.example", 993, true, 1993, true},
      {"imap://u:pw@src.example/x", "foo://dst.example", nullptr, "src.example", 143, false, 0, false},
      {"src.example:143", "imap://dst.example", "Source Server URI is invalid"},
      {"imap://src.example:x", "imap://dst.example", "Source Server URI is invalid"},
      {"", "imap://dst.example", "Source Server URI is invalid"},
      {"imap://src.example", "dst.example:143", "Destination Server URI is invalid"},
      // The source is checked first.
      {"bad", "bad", "Source Server URI is invalid"},
  };
  for (const CommandLineCase& c : cases) {
    auto got = ConfigFromUris(c.source, c.destination, "Debug");
    if (c.error != nullptr) {
      ASSERT_FALSE(got.has_value()) << c.source << " " << c.destination;
      EXPECT_EQ(got.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.source << ": " << got.error();
    EXPECT_EQ(got->GetString("SourceIMAP.Server.address"), c.source_host);
    EXPECT_EQ(got->GetInt("SourceIMAP.Server.port"), c.source_port);
    EXPECT_EQ(got->GetBool("SourceIMAP.Server.secure"), c.source_secure);
    EXPECT_TRUE(got->Has("SourceIMAP.Server.secure"));
    EXPECT_EQ(got->GetInt("ZykoraIMAP.Server.port"), c.destination_port);
    EXPECT_EQ(got->GetBool("ZykoraIMAP.Server.secure"), c.destination_secure);
    for (const char* kind : {"Migrate.events", "Migrate.tasks", "Migrate.notes", "Migrate.contacts"}) {
      EXPECT_TRUE(got->GetBool(kind)) << kind;
    }
    EXPECT_EQ(got->GetString("Log.level"), "Debug");
  }
}

TEST(DatedLineTest, LocalDateAndTimeBeforeTheMessage) {
  EXPECT_THAT(DatedLine("boom"),
              testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} boom\n"));
}

TEST(LoadDeathTest, FailuresPrintADatedLineAndExitWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  std::string missing = dir / "none.toml";
  EXPECT_EXIT(Load(missing), testing::ExitedWithCode(1),
              testing::ContainsRegex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                     "Failed to read the configuration file: "));
  std::string bad = dir.Write("bad.toml", "x = [\n");
  EXPECT_EXIT(Load(bad), testing::ExitedWithCode(1),
              testing::ContainsRegex("[0-9]{2}:[0-9]{2} Error parsing configuration file: "));
  std::string typed = dir.Write("typed.toml", "[Network]\npipeline = \"yes\"\n");
  EXPECT_EXIT(Load(typed), testing::ExitedWithCode(1),
              testing::ContainsRegex("[0-9]{2}:[0-9]{2} Invalid value in the configuration file .*: "
                                     "\\[Network\\] pipeline = \"yes\" must be true or false\n"));
  EXPECT_EXIT(LoadFromUris("imap://h", "nohost", "INFO"), testing::ExitedWithCode(1),
              testing::ContainsRegex("[0-9]{2}:[0-9]{2} Destination Server URI is invalid\n"));
}

TEST(CurrentTest, BuildersStoreTheirResult) {
  TempDir dir;
  Configuration loaded = Load(dir.Write("c.toml", "[log]\nlevel = \"debug\"\n"));
  EXPECT_EQ(Current(), loaded);
  EXPECT_EQ(Current().GetString("Log.Level"), "debug");
  Configuration built = LoadFromUris("imap://a", "imap://b", "INFO");
  EXPECT_EQ(Current(), built);
  EXPECT_EQ(Current().GetString("log.level"), "INFO");
}

}  // namespace
}  // namespace kvr::config
