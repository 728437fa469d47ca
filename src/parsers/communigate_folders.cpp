/*
 * Asks the server for its folder list and sorts the folders into PIM tables by their quoted class
 * names. Each usable reply line becomes one shared Folder, filed under its path once per matching
 * class; a folder with no matching class is dropped.
 */
#include "parsers/communigate.h"

#include <utility>

namespace kvr::parsers {

Result<FolderMap> Communigate::GetFolders(zykimap::Connection& client) {
  static constexpr std::pair<std::string_view, std::string_view> kClasses[] = {
      {"IPF.Appointment", "EVENTS"},
      {"IPF.Contact", "CONTACTS"},
      {"IPF.Task", "TASKS"},
      {"IPF.StickyNote", "NOTES"},
  };

  auto listed = client.ListExtended("CLASS", "", "*");
  if (!listed) return std::unexpected(listed.error());
  FolderMap folders;
  for (const imap::Response& r : listed->data) {
    auto entry = imap::ParseList(r);
    if (!entry) continue;
    if (entry->name.starts_with("~")) continue;
    auto folder = std::make_shared<Folder>(FolderFromList(*entry));
    for (const imap::Value& attr : entry->attrs) {
      // Only a class given as a quoted string counts; an atom of the same
      // letters does not.
      if (!attr.IsList() || attr.list.empty()) continue;
      const imap::Value& cls = attr.list.front();
      if (cls.kind != imap::Kind::kQuoted) continue;
      for (const auto& [name, type] : kClasses) {
        // Table cannot return null here, since it knows the four type names in kClasses.
        if (cls.text == name) (*folders.Table(type))[folder->name] = folder;
      }
    }
  }
  return folders;
}

}  // namespace kvr::parsers
