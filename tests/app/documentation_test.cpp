// The manual page (doc/kvr.1) and the example configuration
// (examples/config.toml) are installed with kvr: each must cover every option
// of the command line and every key of the configuration file, and the page
// must format cleanly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "app/options.h"
#include "config/config.h"
#include "support/files.h"

namespace kvr::app {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = KVR_SOURCE_DIR;
const fs::path kManual = kSource / "doc/kvr.1";
const fs::path kExample = kSource / "examples/config.toml";

// Every key the configuration file knows, as (section, key): read from the
// table of src/config/schema.cpp ({"Network.idle_timeout", Kind::kSeconds}).
std::vector<std::pair<std::string, std::string>> KnownKeys() {
  const std::string schema = test::ReadFile(kSource / "src/config/schema.cpp");
  const std::regex entry(R"re(\{"([A-Za-z]+(?:\.[A-Za-z]+)?)\.([a-z_]+)", Kind::k)re");
  std::vector<std::pair<std::string, std::string>> keys;
  for (std::sregex_iterator it(schema.begin(), schema.end(), entry), end; it != end; ++it) {
    keys.emplace_back((*it)[1], (*it)[2]);
  }
  return keys;
}

// The long and short names of every option of the summary ("  -c, --config
// string"), as roff writes them ("\-\-config", "\-c").
std::vector<std::pair<std::string, std::string>> Options() {
  const std::string usage = UsageText("kvr");
  const std::regex line(R"(\n  (?:-([A-Za-z]), )?--([A-Za-z-]+))");
  auto roff = [](const std::string& name) { return std::regex_replace(name, std::regex("-"), "\\-"); };
  std::vector<std::pair<std::string, std::string>> options;
  for (std::sregex_iterator it(usage.begin(), usage.end(), line), end; it != end; ++it) {
    const std::string short_name = (*it)[1].matched ? "\\-" + std::string((*it)[1]) : "";
    options.emplace_back("\\-\\-" + roff((*it)[2]), short_name);
  }
  return options;
}

// The tag lines (the line after each .TP) of the page, grouped by the .SH or
// .SS heading they are under.
std::vector<std::pair<std::string, std::vector<std::string>>> TagsByHeading(const std::string& page) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out{{"", {}}};
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < page.size();) {
    const std::size_t end = std::min(page.find('\n', start), page.size());
    lines.push_back(page.substr(start, end - start));
    start = end + 1;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with(".SH ") || lines[i].starts_with(".SS ")) out.push_back({lines[i], {}});
    if (lines[i] == ".TP" && i + 1 < lines.size()) out.back().second.push_back(lines[i + 1]);
  }
  return out;
}

// Whether `text` holds `word` as a whole name, not within a longer one; a
// roff hyphen (\-) counts as part of a name.
bool HasWord(const std::string& text, const std::string& word) {
  auto name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; };
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const std::size_t after = at + word.size();
    const bool starts = at == 0 || !name_char(text[at - 1]);
    const bool ends = after == text.size() || (!name_char(text[after]) && text.compare(after, 2, "\\-") != 0);
    if (starts && ends) return true;
  }
  return false;
}

TEST(Documentation, ManualPageDescribesEveryOptionAndEveryKeyInItsSection) {
  const std::string page = test::ReadFile(kManual);
  ASSERT_FALSE(page.empty()) << kManual;
  const auto headings = TagsByHeading(page);
  auto tagged = [&](const std::string& heading, const std::string& word) {
    for (const auto& [title, tags] : headings) {
      if (title.find(heading) == std::string::npos) continue;
      for (const std::string& tag : tags) {
        if (HasWord(tag, word)) return true;
      }
    }
    return false;
  };

  const auto options = Options();
  ASSERT_GT(options.size(), 20u);
  for (const auto& [long_name, short_name] : options) {
    EXPECT_TRUE(tagged(".SH OPTIONS", long_name)) << long_name;
    if (!short_name.empty()) {
      EXPECT_TRUE(tagged(".SH OPTIONS", short_name)) << short_name;
    }
  }
  const auto keys = KnownKeys();
  ASSERT_THAT(keys, ::testing::Contains(std::pair<std::string, std::string>("Network", "idle_timeout")));
  for (const auto& [section, key] : keys) {
    EXPECT_TRUE(tagged("[" + section + "]", key)) << "[" << section << "] " << key;
  }
  // The version in the page's footer is the program's.
  EXPECT_THAT(page, ::testing::HasSubstr("\"kvr " + std::string(kAppVersion.substr(4)) + "\""));
}

TEST(Documentation, ManualPageFormatsWithoutWarnings) {
  if (std::system("groff -v >/dev/null 2>&1") != 0) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "groff is missing";
    GTEST_SKIP() << "groff is not installed";
  }
  std::string out;
  FILE* p = ::popen(("groff -man -ww -z '" + kManual.string() + "' 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << out;
  EXPECT_EQ(out, "");
}

// The example is a working configuration as it stands, and with its
// commented-out keys ("# include = [...]") taken in it holds every key.
TEST(Documentation, ExampleConfigurationIsValidAndHasEveryKey) {
  std::vector<std::string> warnings;
  auto as_is = config::ReadConfigFile(kExample.string(), &warnings);
  ASSERT_TRUE(as_is.has_value()) << as_is.error().message;
  EXPECT_THAT(warnings, ::testing::IsEmpty());

  const std::string text = test::ReadFile(kExample);
  const std::regex commented_key(R"((^|\n)# ?([a-z_]+ = ))");
  const std::string uncommented = std::regex_replace(text, commented_key, "$1$2");
  ASSERT_NE(uncommented, text);
  const test::TempDir dir("kvr-example");
  const std::string every_key = dir / "config.toml";
  std::ofstream(every_key) << uncommented;
  auto full = config::ReadConfigFile(every_key, &warnings);
  ASSERT_TRUE(full.has_value()) << full.error().message;
  EXPECT_THAT(warnings, ::testing::IsEmpty());
  const auto keys = KnownKeys();
  ASSERT_FALSE(keys.empty());
  for (const auto& [section, key] : keys) {
    EXPECT_TRUE(full->Has(section + "." + key)) << section << "." << key;
  }
}

}  // namespace
}  // namespace kvr::app
