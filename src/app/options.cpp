/*
 * Turns the argument words into an Options value and prints the usage summary, both driven by one
 * table of option rows. Parsing first joins each string option and its value into one word, then
 * lets CLI11 check and store the words, and last writes the values kept aside over what CLI11
 * stored. That last step is needed because an empty value passes through the parser as a dash. A
 * new row also needs a field in Options and a line in one of the two name lookups of
 * ParseCommandLine.
 */
#include "app/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>

#include "app/modes.h"

namespace kvr::app {
namespace {

// is_string decides whether an option takes a value and which of the two field lookups serves it.
// default_text is for display alone: the real defaults are the initializers in Options, so the two
// have to be changed together.
struct OptionSpec {
  const char* short_name;  // "" when none
  const char* long_name;
  bool is_string;
  const char* default_text;  // shown in the summary when not empty
  const char* help;
};

// In the order of the summary.
constexpr OptionSpec kSpecs[] = {
    {"c", "config", true, "config.toml", "Config filename"},
    {"u", "username", true, "", "Account username"},
    {"p", "password", true, "", "Account password"},
    {"f", "csvinputfile", true, "", "CSV input file"},
    {"w", "workingdir", true, ".", "Working directory (kvr DB, config and logs)"},
    {"v", "version", false, "", "Display version"},
    {"o", "one", false, "", "Run once, for the specified user"},
    {"q", "queue", false, "", "Add the specified user to the queue"},
    {"s", "sourceServer", true, "", "Source server IMAP URI"},
    {"d", "destinationServer", true, "", "Destination server IMAP URI"},
    {"l", "logLevel", true, "", "Log level"},
    {"b", "batch", false, "", "Run in batch mode"},
    {"e", "email", true, "", "Account username"},
    {"", "continuous", true, "no", "Continuous migration"},
    {"", "srcdir", true, "", "Source dir for load mode"},
    {"", "targetfolder", true, "", "Target IMAP folder for load mode"},
    {"", "dump", false, "", "Dump the user PIM items locally"},
    {"", "load", false, "", "Load the PIM of a user from a local folder"},
    {"", "status", false, "", "Show the users of the queue, their status and the daemon"},
    {"", "verify", false, "", "Check read-only that the target holds a current copy of every source item"},
    {"", "json", false, "", "With --status: print JSON"},
    {"", "requeue", false, "", "Set the users of -u or -f back to new, their retries to 0"},
    {"", "remove", false, "", "Delete the queue records (password included) of the users of -u or -f"},
    {"", "forget-passwords", false, "", "Delete the stored password of every migrated user"},
    {"", "stop", false, "", "Stop the queue daemon once its running migrations have finished"},
    {"", "passfile", true, "",
     "File whose first line is the account password (\"-p -\": read it from standard input)"},
};

// Matches the whole word, either a dash and the letter or two dashes and the long name. "-u" finds
// username, while "-uann" and "--user" find nothing and are left to CLI11. Boolean options give
// null as well, so Normalize never lets one swallow the word behind it.
const OptionSpec* FindString(std::string_view word) {
  for (const OptionSpec& s : kSpecs) {
    if (!s.is_string) continue;
    if ((*s.short_name != '\0' && word.size() == 2 && word[0] == '-' && word.substr(1) == s.short_name) ||
        (word.starts_with("--") && word.substr(2) == s.long_name)) {
      return &s;
    }
  }
  return nullptr;
}

// A repeated option has several entries in values, in the order given, so applying them front to
// back leaves the last one in force.
struct Normalized {
  std::vector<std::string> words;
  // The value of each string option as last given, by long name.
  std::vector<std::pair<const char*, std::string>> values;
};

// Rewrites every string option with its value into "--name=value", so that
// a value beginning with a dash is taken as the value (as the option syntax
// says) and "-c=x" means the value "x". The values are also kept aside: the
// parser refuses an empty one, which the option syntax allows.
Normalized Normalize(const std::vector<std::string>& args) {
  Normalized out;
  // The dash stands in for an empty value only on the parser's side. For the words "-u" and "" the
  // parser sees "--username=-", while values keeps the empty text.
  auto assign = [&out](const OptionSpec& s, const std::string& value) {
    out.words.push_back(std::string("--") + s.long_name + "=" + (value.empty() ? "-" : value));
    out.values.emplace_back(s.long_name, value);
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // A bare "--" ends the options: it and the words behind it are copied as they are, so a "-p"
    // among them is not joined with its neighbour.
    if (word == "--") {
      out.words.insert(out.words.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    // Only the first "=" splits the word, so "-p=a=b" sets the password "a=b".
    std::size_t eq = word.find('=');
    if (eq != std::string::npos && word.size() > 1 && word[0] == '-') {
      if (const OptionSpec* s = FindString(word.substr(0, eq))) {
        assign(*s, word.substr(eq + 1));
        continue;
      }
    }
    // A string option that is the last word has no value to take. It is passed on unchanged, and
    // the parser reports the missing value.
    if (const OptionSpec* s = FindString(word); s != nullptr && i + 1 < args.size()) {
      assign(*s, args[++i]);
      continue;
    }
    out.words.push_back(word);
  }
  return out;
}

// Builds the name list that CLI11 expects: "-c,--config", or "--dump" alone when the option has no
// letter.
std::string Names(const OptionSpec& s) {
  std::string names = *s.short_name != '\0' ? std::string("-") + s.short_name + "," : "";
  return names + "--" + s.long_name;
}

}  // namespace

ParseOutcome ParseCommandLine(const std::vector<std::string>& args) {
  Options o;
  CLI::App app;
  app.set_help_flag("-h,--help");
  // Has to come before the options are added, because CLI11 copies these defaults into an option
  // when it is created. With TakeLast, "-u a -u b" is accepted and means b instead of failing as a
  // repeat.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // The final return serves targetfolder and also any name not tested above it, so a string row
  // added to the table without a line here would write into targetfolder.
  auto string_field = [&o](std::string_view name) -> std::string* {
    if (name == "config") return &o.config;
    if (name == "username") return &o.username;
    if (name == "password") return &o.password;
    if (name == "csvinputfile") return &o.csvinputfile;
    if (name == "workingdir") return &o.workingdir;
    if (name == "sourceServer") return &o.source_server;
    if (name == "destinationServer") return &o.destination_server;
    if (name == "logLevel") return &o.log_level;
    if (name == "email") return &o.email;
    if (name == "continuous") return &o.continuous;
    if (name == "srcdir") return &o.srcdir;
    if (name == "passfile") return &o.passfile;
    return &o.targetfolder;
  };
  // As with the string fields, the final return is the catch-all: it serves load, and a boolean
  // row without a line here would switch on load mode.
  auto bool_field = [&o](std::string_view name) -> bool* {
    if (name == "version") return &o.version;
    if (name == "one") return &o.one;
    if (name == "queue") return &o.queue;
    if (name == "batch") return &o.batch;
    if (name == "dump") return &o.dump;
    if (name == "status") return &o.status;
    if (name == "verify") return &o.verify;
    if (name == "json") return &o.json;
    if (name == "requeue") return &o.requeue;
    if (name == "remove") return &o.remove;
    if (name == "forget-passwords") return &o.forget_passwords;
    if (name == "stop") return &o.stop;
    return &o.load;
  };
  for (const OptionSpec& s : kSpecs) {
    if (s.is_string) {
      app.add_option(Names(s), *string_field(s.long_name), s.help);
    } else {
      app.add_flag(Names(s), *bool_field(s.long_name), s.help);
    }
  }

  Normalized normalized = Normalize(args);
  std::vector<std::string> words = std::move(normalized.words);
  std::reverse(words.begin(), words.end());  // CLI11 takes them last first
  try {
    app.parse(words);
  } catch (const CLI::CallForHelp&) {
    return {};
  } catch (const CLI::ParseError& e) {
    return {std::nullopt, e.what()};
  }
  // Runs only after a successful parse and puts back the exact text of each value, so an empty one
  // is empty again and a dash the user really typed, as in "-p -", stays a dash.
  for (const auto& [name, value] : normalized.values) *string_field(name) = value;
  return {o, ""};
}

// The row of config, for example, prints as "-c, --config string", followed on the next line by
// its help text and (default "config.toml").
std::string UsageText(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const OptionSpec& s : kSpecs) {
    out += "  ";
    if (*s.short_name != '\0') out += std::string("-") + s.short_name + ", ";
    out += std::string("--") + s.long_name;
    if (s.is_string) out += " string";
    out += "\n    \t";
    out += s.help;
    if (*s.default_text != '\0') out += std::string(" (default \"") + s.default_text + "\")";
    out += "\n";
  }
  return out;
}

}  // namespace kvr::app
