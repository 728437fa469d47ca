// The keys the program reads, what values they take, and the checks of a
// configuration file against them.
#include "config/schema.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <sstream>

#include "common/text.h"

namespace kvr::config {
namespace {

enum class Kind {
  kText,      // a string
  kBool,      // true or false
  kPort,      // 1 to 65535
  kSeconds,   // 0 or more
  kMiB,       // 0 or more
  kRate,      // bytes per second, 0 or more
  kJobs,      // 1 to kMaxJobs
  kLevel,     // a string; an unknown level is only warned about
  kPatterns,  // a list of regular expressions in double quotes (or one)
};

struct Key {
  std::string_view name;  // as documented: "Network.idle_timeout"
  Kind kind;
};

constexpr std::int64_t kMaxJobs = 256;
// Item sizes are held in bytes as 64-bit numbers.
constexpr std::int64_t kMaxMiB = std::int64_t{1} << 40;

constexpr Key kKeys[] = {
    {"SourceIMAP.Server.address", Kind::kText},
    {"SourceIMAP.Server.port", Kind::kPort},
    {"SourceIMAP.Server.secure", Kind::kBool},
    {"SourceIMAP.Server.admin_user", Kind::kText},
    {"SourceIMAP.Server.admin_passfile", Kind::kText},
    {"SourceIMAP.Server.ca_file", Kind::kText},
    {"SourceIMAP.Server.ca_only", Kind::kBool},
    {"ZykoraIMAP.Server.address", Kind::kText},
    {"ZykoraIMAP.Server.port", Kind::kPort},
    {"ZykoraIMAP.Server.secure", Kind::kBool},
    {"ZykoraIMAP.Server.admin_user", Kind::kText},
    {"ZykoraIMAP.Server.admin_passfile", Kind::kText},
    {"ZykoraIMAP.Server.ca_file", Kind::kText},
    {"ZykoraIMAP.Server.ca_only", Kind::kBool},
    {"Migrate.contacts", Kind::kBool},
    {"Migrate.events", Kind::kBool},
    {"Migrate.tasks", Kind::kBool},
    {"Migrate.notes", Kind::kBool},
    {"Migrate.max_item_size", Kind::kMiB},
    {"Migrate.remove_deleted", Kind::kBool},
    {"Migrate.include", Kind::kPatterns},
    {"Migrate.exclude", Kind::kPatterns},
    {"Network.idle_timeout", Kind::kSeconds},
    {"Network.pipeline", Kind::kBool},
    {"Network.max_bytes_per_second", Kind::kRate},
    {"Queue.jobs", Kind::kJobs},
    {"Log.level", Kind::kLevel},
};

const Key* FindKey(std::string_view dotted) {
  for (const Key& k : kKeys) {
    if (common::EqualFold(k.name, dotted)) return &k;
  }
  return nullptr;
}

// "[Network] idle_timeout" for "Network.idle_timeout".
std::string Shown(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(name);
  return fmt::format("[{}] {}", name.substr(0, dot), name.substr(dot + 1));
}

// Edit distance between the lower-case forms of `a` and `b`.
std::size_t Distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const bool same = common::LowerChar(a[i - 1]) == common::LowerChar(b[j - 1]);
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The value as written in the file, for messages.
std::string Written(const toml::node& node) {
  if (const auto* s = node.as_string()) return fmt::format("\"{}\"", s->get());
  std::ostringstream text;
  node.visit([&](const auto& v) { text << v; });
  return text.str();
}

// A whole number: a TOML integer, or text holding only decimal digits (with
// an optional minus) as older files may write ports.
std::optional<std::int64_t> WholeNumber(const toml::node& node) {
  if (const auto* i = node.as_integer()) return i->get();
  const auto* s = node.as_string();
  if (s == nullptr) return std::nullopt;
  const std::string& text = s->get();
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// A boolean: true or false, also the text and number spellings the reading
// of boolean keys has always accepted ("true", "F", 1, 0).
bool IsBoolean(const toml::node& node) {
  if (node.is_boolean()) return true;
  if (const auto* i = node.as_integer()) return i->get() == 0 || i->get() == 1;
  if (const auto* s = node.as_string()) {
    static constexpr std::string_view kSpellings[] = {"1", "t", "T", "true",  "TRUE",  "True",
                                                      "0", "f", "F", "false", "FALSE", "False"};
    return std::find(std::begin(kSpellings), std::end(kSpellings), s->get()) != std::end(kSpellings);
  }
  return false;
}

// What is wrong with `node` as the value of `key`; nothing when it fits.
std::optional<std::string> Misfit(const Key& key, const toml::node& node) {
  auto in_range = [&](std::int64_t low, std::int64_t high) {
    auto n = WholeNumber(node);
    return n && *n >= low && *n <= high;
  };
  switch (key.kind) {
    case Kind::kText:
      if (node.is_string()) return std::nullopt;
      return "must be a text in double quotes";
    case Kind::kBool:
      if (IsBoolean(node)) return std::nullopt;
      return "must be true or false";
    case Kind::kPort:
      if (in_range(1, 65535)) return std::nullopt;
      return "must be a port number from 1 to 65535";
    case Kind::kSeconds:
      if (in_range(0, std::numeric_limits<std::int32_t>::max())) return std::nullopt;
      return "must be a whole number of seconds, 0 or more (0: no limit)";
    case Kind::kMiB:
      if (in_range(0, kMaxMiB)) return std::nullopt;
      return "must be a whole number of MiB, 0 or more (0: no limit)";
    case Kind::kRate:
      if (in_range(0, std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return "must be a whole number of bytes per second, 0 or more (0: no limit)";
    case Kind::kJobs:
      if (in_range(1, kMaxJobs)) return std::nullopt;
      return fmt::format("must be a whole number from 1 to {}", kMaxJobs);
    case Kind::kLevel:
      return std::nullopt;
    case Kind::kPatterns: {
      std::vector<const toml::node*> elements;
      if (const auto* list = node.as_array()) {
        for (const toml::node& element : *list) elements.push_back(&element);
      } else {
        elements.push_back(&node);
      }
      for (const toml::node* element : elements) {
        const auto* text = element->as_string();
        if (text == nullptr) return "must be a list of regular expressions in double quotes";
        RE2 pattern(text->get(), RE2::Quiet);
        if (!pattern.ok()) {
          return fmt::format("must be a list of regular expressions: \"{}\" is not one ({})", text->get(),
                             pattern.error());
        }
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string LevelWarning(const toml::node& node, std::uint32_t line, std::string_view path) {
  if (const auto* s = node.as_string()) {
    const std::string& level = s->get();
    if (common::EqualFold(level, "INFO") || common::EqualFold(level, "DEBUG")) return {};
  }
  return fmt::format(
      "Unknown log level {} for [Log] level in the configuration file {}, line {}: the known levels are "
      "INFO and DEBUG; INFO is used",
      Written(node), path, line);
}

}  // namespace

std::optional<std::string> ClosestKey(std::string_view dotted) {
  const Key* best = nullptr;
  std::size_t best_distance = std::numeric_limits<std::size_t>::max();
  for (const Key& k : kKeys) {
    const std::size_t d = Distance(dotted, k.name);
    if (d < best_distance) best = &k, best_distance = d;
  }
  // Only a near miss is offered: a typo, a missing letter, a wrong section
  // name; an unrelated key gets no suggestion.
  if (best == nullptr || best_distance > std::max<std::size_t>(2, dotted.size() / 5)) return std::nullopt;
  return std::string(best->name);
}

Result<void> CheckEntry(std::string_view dotted, const toml::node& node, std::string_view path,
                        std::vector<std::string>& warnings) {
  const std::uint32_t line = node.source().begin.line;
  const Key* key = FindKey(dotted);
  if (key == nullptr) {
    std::string warning = fmt::format("Unknown key {} in the configuration file {}, line {}, is ignored",
                                      Shown(dotted), path, line);
    if (auto closest = ClosestKey(dotted)) warning += fmt::format("; did you mean {}?", Shown(*closest));
    warnings.push_back(std::move(warning));
    return {};
  }
  if (key->kind == Kind::kLevel) {
    if (std::string warning = LevelWarning(node, line, path); !warning.empty()) warnings.push_back(warning);
    return {};
  }
  if (auto misfit = Misfit(*key, node)) {
    return Fail(fmt::format("Invalid value in the configuration file {}, line {}: {} = {} {}", path, line,
                            Shown(key->name), Written(node), *misfit));
  }
  return {};
}

bool MigratesAnything(const Configuration& configuration) {
  for (std::string_view kind : kPimTypeKeys) {
    if (configuration.GetBool(std::string(kind))) return true;
  }
  return false;
}

std::string NothingToMigrate(std::string_view path) {
  return fmt::format(
      "Nothing to migrate: the configuration file {} enables no PIM type; set one or more of contacts, "
      "events, tasks and notes to true in [Migrate]",
      path);
}

}  // namespace kvr::config
