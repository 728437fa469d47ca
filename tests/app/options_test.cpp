/*
 * Parses argument lists and compares the whole Options value, so a case also fails if an option it
 * does not mention changes. A bad command line and a request for help both come back without
 * options; the error text tells them apart, as it is empty for help. The last test checks the
 * usage text that lists the options.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/options.h"

namespace kvr::app {
namespace {

using testing::HasSubstr;

// The arguments start after the program name, which ParseCommandLine does not get here.
struct ParseCase {
  std::vector<std::string> args;
  Options want;
};

// Starts from the defaults, so each case states only what its arguments change.
Options With(auto&& change) {
  Options o;
  change(o);
  return o;
}

TEST(ParseCommandLineTest, SyntaxAndDefaults) {
  const ParseCase cases[] = {
      {{}, Options{}},
      {{"-c", "my.toml", "-u", "u@x", "-p", "pw", "-f", "users.csv", "-w", "/srv/kvr"}, With([](Options& o) {
         o.config = "my.toml";
         o.username = "u@x";
         o.password = "pw";
         o.csvinputfile = "users.csv";
         o.workingdir = "/srv/kvr";
       })},
      {{"--config=my.toml", "--username", "u@x", "--password=a=b", "--csvinputfile", "f.csv",
        "--workingdir=w"},
       With([](Options& o) {
         o.config = "my.toml";
         o.username = "u@x";
         o.password = "a=b";
         o.csvinputfile = "f.csv";
         o.workingdir = "w";
       })},
      {{"-s=imaps://a", "-d", "imap://b", "-l", "Debug", "-e", "e@x"}, With([](Options& o) {
         o.source_server = "imaps://a";
         o.destination_server = "imap://b";
         o.log_level = "Debug";
         o.email = "e@x";
       })},
      {{"-v", "-o", "-q", "-b", "--dump", "--load"},
       With([](Options& o) { o.version = o.one = o.queue = o.batch = o.dump = o.load = true; })},
      {{"--version", "--one", "--queue", "--batch"},
       With([](Options& o) { o.version = o.one = o.queue = o.batch = true; })},
      {{"--continuous", "yes", "--srcdir=/d", "--targetfolder", "Contacts/Old"}, With([](Options& o) {
         o.continuous = "yes";
         o.srcdir = "/d";
         o.targetfolder = "Contacts/Old";
       })},
      // A string option takes the next word, whatever it looks like.
      {{"-p", "-o", "-u", "--queue"}, With([](Options& o) {
         o.password = "-o";
         o.username = "--queue";
       })},
      {{"-p", ""}, Options{}},
      {{"-c", "", "-u", "a", "--username=", "-w="}, With([](Options& o) {
         // The default is config.toml according to the usage text, so an explicit empty value must
         // be kept and not taken as not given.
         o.config = "";
         o.workingdir = "";
       })},
      // The last of repeated options wins.
      {{"-u", "first", "-u", "second", "--username=third"}, With([](Options& o) { o.username = "third"; })},
      {{"-w", "a", "-w", "b"}, With([](Options& o) { o.workingdir = "b"; })},
  };
  for (const ParseCase& c : cases) {
    ParseOutcome got = ParseCommandLine(c.args);
    // Must stop the test here, because the next line dereferences the options.
    ASSERT_TRUE(got.options.has_value()) << testing::PrintToString(c.args) << ": " << got.error;
    EXPECT_EQ(*got.options, c.want) << testing::PrintToString(c.args);
  }
}

// In "-o -u" the fault is that -u has no word left to take. A single dash before a long name
// (-config) is refused, and -h asks for help even after a valid option.
TEST(ParseCommandLineTest, InvalidCommandLinesAndHelp) {
  struct Case {
    std::vector<std::string> args;
    bool help;
  };
  const Case cases[] = {
      {{"--bogus"}, false},  {{"-x"}, false},    {{"-c"}, false},          {{"-o", "-u"}, false},
      {{"--srcdir"}, false}, {{"stray"}, false}, {{"-o", "stray"}, false}, {{"-config", "x"}, false},
      {{"-h"}, true},        {{"--help"}, true}, {{"-o", "-h"}, true},
  };
  for (const Case& c : cases) {
    ParseOutcome got = ParseCommandLine(c.args);
    EXPECT_FALSE(got.options.has_value()) << testing::PrintToString(c.args);
    EXPECT_EQ(got.error.empty(), c.help) << testing::PrintToString(c.args) << ": " << got.error;
  }
}

TEST(UsageTextTest, NamesTheProgramAndEveryOption) {
  std::string usage = UsageText("./bin/kvr");
  EXPECT_THAT(usage, testing::StartsWith("Usage of ./bin/kvr:\n"));
  // Each entry joins the option line with its description, so the line break, the indent and the
  // quoted default are checked as well.
  const char* lines[] = {
      "-c, --config string\n    \tConfig filename (default \"config.toml\")\n",
      "-w, --workingdir string\n    \tWorking directory (kvr DB, config and logs) (default \".\")\n",
      "--continuous string\n    \tContinuous migration (default \"no\")\n",
      "-e, --email string\n    \tAccount username\n",
      "--targetfolder string\n    \tTarget IMAP folder for load mode\n",
      "-v, --version\n    \tDisplay version\n",
  };
  for (const char* line : lines) EXPECT_THAT(usage, HasSubstr(line));
  // For these only the presence of the name is checked, not the description.
  for (const char* name : {"--username", "--password", "--csvinputfile", "--one", "--queue", "--sourceServer",
                           "--destinationServer", "--logLevel", "--batch", "--srcdir", "--dump", "--load"}) {
    EXPECT_THAT(usage, HasSubstr(name));
  }
}

}  // namespace
}  // namespace kvr::app
