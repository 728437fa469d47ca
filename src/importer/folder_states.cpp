/*
 * Keeps one JSON file per user as two maps keyed by folder path, one of UIDVALIDITYs and one of
 * the marks of both sides. Load gives up at the first malformed entry and otherwise keeps a second
 * copy of what it read, against which changed() later compares. Completed and Forget edit the two
 * live maps together, so a path never has marks without a UIDVALIDITY. Save writes the live maps
 * out.
 */
#include "importer/folder_states.h"

#include <nlohmann/json.hpp>

#include "platform/directories.h"
#include "report/report.h"

namespace kvr::importer {
namespace {

// The file's only version so far; a file of another version is not read.
constexpr int kVersion = 1;

nlohmann::json MarkJson(const FolderMark& m) { return {m.uid_validity, m.count, m.last}; }

// [uidvalidity, count, last]; nullopt when `j` is not that.
std::optional<FolderMark> MarkFrom(const nlohmann::json& j) {
  if (!j.is_array() || j.size() != 3) return std::nullopt;
  for (const auto& n : j) {
    // The parser stores non-negative integers as unsigned, so -1, 1.5 and strings are refused
    // here. The bound is checked in 64 bits because reading 4294967296 as 32 bits would give 0.
    if (!n.is_number_unsigned() || n.get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
  }
  return FolderMark{j[0].get<std::uint32_t>(), j[1].get<std::uint32_t>(), j[2].get<std::uint32_t>()};
}

}  // namespace

std::string FolderStates::PathFor(const std::string& working_dir, const std::string& user) {
  return working_dir + "/state/" + report::SafeFileName(user) + ".json";
}

FolderStates FolderStates::Load(const std::string& file, std::string* problem) {
  FolderStates out;
  auto fail = [&](const std::string& why) {
    if (problem != nullptr) *problem = why;
    // A new object is returned, so folders already read into `out` before the damage was met are
    // dropped and no partial state is used.
    return FolderStates{};
  };
  auto info = platform::StatPath(file);
  if (!info) return fail(info.error().message);
  if (info->kind == platform::PathInfo::Kind::kMissing) return out;
  auto text = platform::ReadWholeFile(file);
  if (!text) return fail(text.error().message);
  // The last argument turns exceptions off: bad syntax gives a discarded value, which the next
  // line tests.
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail(file + " is not a state file");
  auto version = j.find("version");
  auto folders = j.find("folders");
  if (version == j.end() || *version != kVersion || folders == j.end() || !folders->is_object()) {
    return fail(file + " is not a state file of this version");
  }
  for (const auto& [path, validity] : folders->items()) {
    if (!validity.is_number_unsigned() || validity.get<std::uint64_t>() > UINT32_MAX) {
      return fail(file + " holds a UIDVALIDITY that is not a 32-bit number");
    }
    out.folders_[path] = validity.get<std::uint32_t>();
  }
  // What both sides held is optional (files written before it was kept
  // have none); a damaged entry makes the file damaged.
  if (auto contents = j.find("contents"); contents != j.end()) {
    if (!contents->is_object()) return fail(file + " is not a state file of this version");
    for (const auto& [path, sides] : contents->items()) {
      if (!sides.is_object() || !sides.contains("source") || !sides.contains("target"))
        return fail(file + " holds damaged folder contents");
      auto source = MarkFrom(sides["source"]);
      auto target = MarkFrom(sides["target"]);
      if (!source || !target) return fail(file + " holds damaged folder contents");
      // Marks of a path that "folders" does not list are dropped without making the file damaged.
      if (out.folders_.count(path)) out.contents_[path] = FolderContents{*source, *target};
    }
  }
  // Taken once everything is read, so changed() is false right after a load. The early returns
  // leave all four maps empty, which compares equal too.
  out.loaded_folders_ = out.folders_;
  out.loaded_contents_ = out.contents_;
  return out;
}

Result<void> FolderStates::Save(const std::string& file) const {
  nlohmann::json folders = nlohmann::json::object();
  for (const auto& [path, validity] : folders_) folders[path] = validity;
  nlohmann::json j = {{"version", kVersion}, {"folders", folders}};
  if (!contents_.empty()) {
    nlohmann::json contents = nlohmann::json::object();
    for (const auto& [path, c] : contents_)
      contents[path] = {{"source", MarkJson(c.source)}, {"target", MarkJson(c.target)}};
    j["contents"] = std::move(contents);
  }
  // "w/state/a.json" splits into "w/state" and "a.json"; a bare name goes to the current
  // directory.
  const std::size_t slash = file.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : file.substr(0, slash);
  const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  // The replace handler writes U+FFFD for invalid UTF-8 in a folder path, where the default
  // handler would throw out of Save.
  return report::WritePrivateFile(dir, name,
                                  j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

std::optional<std::uint32_t> FolderStates::CompletedUnder(const std::string& path) const {
  auto it = folders_.find(path);
  if (it == folders_.end()) return std::nullopt;
  return it->second;
}

std::optional<FolderContents> FolderStates::ContentsOf(const std::string& path) const {
  auto it = contents_.find(path);
  if (it == contents_.end()) return std::nullopt;
  return it->second;
}

void FolderStates::Completed(const std::string& path, std::uint32_t uid_validity,
                             const std::optional<FolderContents>& contents) {
  folders_[path] = uid_validity;
  if (contents) {
    contents_[path] = *contents;
  } else {
    // Marks of an earlier completion must not outlive it, or ContentsOf would return them beside
    // the new UIDVALIDITY.
    contents_.erase(path);
  }
}

void FolderStates::Forget(const std::string& path) {
  folders_.erase(path);
  contents_.erase(path);
}

}  // namespace kvr::importer
