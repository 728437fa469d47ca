/*
 * Maps PIM type names to the tables of a FolderMap and turns a parsed LIST entry into a Folder.
 */
#include "parsers/folder.h"

#include <utility>

namespace kvr::parsers {

FolderTable* FolderMap::Table(std::string_view type) {
  // Casting const away is allowed because this overload runs on a non-const map.
  return const_cast<FolderTable*>(std::as_const(*this).Table(type));
}

const FolderTable* FolderMap::Table(std::string_view type) const {
  if (type == "TASKS") return &tasks;
  if (type == "CONTACTS") return &contacts;
  if (type == "NOTES") return &notes;
  if (type == "EVENTS") return &events;
  if (type == "OTHERS") return &others;
  return nullptr;
}

Folder FolderFromList(const imap::ListEntry& entry) {
  Folder f;
  f.name = entry.name;
  f.delim = entry.delim;
  for (const imap::Value& v : entry.attrs) {
    if (v.kind != imap::Kind::kAtom) {
      // One non-atom discards the atoms already collected, so attrs is never a partial list.
      f.attrs.clear();
      break;
    }
    f.attrs.insert(v.text);
  }
  return f;
}

}  // namespace kvr::parsers
