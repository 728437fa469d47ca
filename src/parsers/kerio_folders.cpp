#include "parsers/kerio.h"

#include <utility>

namespace kvr::parsers {

Result<FolderMap> Kerio::GetFolders(zykimap::Connection& client) {
  // Checked in this order; the first flag the folder carries decides.
  static constexpr std::pair<std::string_view, std::string_view> kFlags[] = {
      {"\\Keriocalendar", "EVENTS"},
      {"\\Keriocontact", "CONTACTS"},
      {"\\Keriotodo", "TASKS"},
      {"\\Kerionote", "NOTES"},
  };

  auto listed = client.ListExtended("X-ALL", "", "*");
  if (!listed) return std::unexpected(listed.error());
  FolderMap folders;
  for (const imap::Response& r : listed->data) {
    auto entry = imap::ParseList(r);
    if (!entry) continue;
    // Other users' folders and the shared public tree are not the user's.
    if (entry->name.starts_with("~") || entry->name.starts_with("Public Folders")) continue;
    Folder folder = FolderFromList(*entry);
    for (const auto& [flag, type] : kFlags) {
      if (folder.attrs.contains(std::string(flag))) {
        std::string path = folder.name;
        (*folders.Table(type))[path] = std::make_shared<Folder>(std::move(folder));
        break;
      }
    }
  }
  return folders;
}

}  // namespace kvr::parsers
