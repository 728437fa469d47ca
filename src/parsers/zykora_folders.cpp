/*
 * Turns the reply to ZYKLIST into a folder map. GetFolders parses each folder line, has
 * ZykAttrsFromList build the attribute table from the line's first extra value, and files the
 * folder under the type ZykFolderType reads from that table. A failed command fails the whole
 * call, while a line that does not parse is only skipped.
 */
#include "parsers/zykora.h"

#include "common/text.h"

namespace kvr::parsers {

std::map<std::string, imap::Value> ZykAttrsFromList(const imap::Value& list) {
  std::map<std::string, imap::Value> out;
  if (!list.IsList() || list.list.size() % 2 != 0) return out;
  for (std::size_t i = 0; i < list.list.size(); i += 2) {
    const imap::Value& name = list.list[i];
    // A bad name also discards the pairs gathered before it.
    if (name.kind != imap::Kind::kAtom) return {};
    out[common::Upper(name.text)] = list.list[i + 1];
  }
  return out;
}

std::string_view ZykFolderType(const std::map<std::string, imap::Value>& zyk_attrs) {
  auto it = zyk_attrs.find("FTYPE");
  if (it == zyk_attrs.end() || it->second.kind != imap::Kind::kAtom) return "OTHERS";
  for (std::string_view type : {"EVENTS", "CONTACTS", "TASKS", "NOTES"}) {
    // Values keep their case, unlike names, so an atom "events" ends up under OTHERS. The returned
    // view points at a literal and does not depend on the table.
    if (it->second.text == type) return type;
  }
  return "OTHERS";
}

Result<FolderMap> Zykora::GetFolders(zykimap::Connection& client) {
  auto listed = client.ZykList();
  if (!listed) return std::unexpected(listed.error());
  FolderMap folders;
  for (const imap::Response& r : listed->data) {
    // Lines labelled ZYKLIST are not folder lines.
    if (r.label != "LIST") continue;
    auto entry = imap::ParseList(r);
    if (!entry) continue;
    if (entry->name.starts_with("~")) continue;
    auto folder = std::make_shared<Folder>(FolderFromList(*entry));
    if (!entry->extra.empty()) folder->zyk_attrs = ZykAttrsFromList(entry->extra.front());
    std::string_view type = ZykFolderType(folder->zyk_attrs);
    // A path listed twice keeps its last entry, in whichever table that is.
    for (std::string_view t : kFolderTypes) folders.Table(t)->erase(folder->name);
    (*folders.Table(type))[folder->name] = std::move(folder);
  }
  return folders;
}

}  // namespace kvr::parsers
