#include "importer/folder_states.h"

#include <nlohmann/json.hpp>

#include "platform/directories.h"
#include "report/report.h"

namespace kvr::importer {
namespace {

// The file's only version so far; a file of another version is not read.
constexpr int kVersion = 1;

}  // namespace

std::string FolderStates::PathFor(const std::string& working_dir, const std::string& user) {
  return working_dir + "/state/" + report::SafeFileName(user) + ".json";
}

FolderStates FolderStates::Load(const std::string& file, std::string* problem) {
  FolderStates out;
  auto fail = [&](const std::string& why) {
    if (problem != nullptr) *problem = why;
    return FolderStates{};
  };
  auto info = platform::StatPath(file);
  if (!info) return fail(info.error().message);
  if (info->kind == platform::PathInfo::Kind::kMissing) return out;
  auto text = platform::ReadWholeFile(file);
  if (!text) return fail(text.error().message);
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
  return out;
}

Result<void> FolderStates::Save(const std::string& file) const {
  nlohmann::json folders = nlohmann::json::object();
  for (const auto& [path, validity] : folders_) folders[path] = validity;
  const nlohmann::json j = {{"version", kVersion}, {"folders", folders}};
  const std::size_t slash = file.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : file.substr(0, slash);
  const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  return report::WritePrivateFile(dir, name,
                                  j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

std::optional<std::uint32_t> FolderStates::CompletedUnder(const std::string& path) const {
  auto it = folders_.find(path);
  if (it == folders_.end()) return std::nullopt;
  return it->second;
}

void FolderStates::Completed(const std::string& path, std::uint32_t uid_validity) {
  auto [it, added] = folders_.try_emplace(path, uid_validity);
  if (added || it->second != uid_validity) {
    it->second = uid_validity;
    changed_ = true;
  }
}

void FolderStates::Forget(const std::string& path) {
  if (folders_.erase(path) > 0) changed_ = true;
}

}  // namespace kvr::importer
