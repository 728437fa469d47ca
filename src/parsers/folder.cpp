#include "parsers/folder.h"

#include <utility>

namespace kvr::parsers {

FolderTable* FolderMap::Table(std::string_view type) {
  return const_cast<FolderTable*>(std::as_const(*this).Table(type));
}

const FolderTable* FolderMap::Table(std::string_view type) const {
  if (type == "TASKS") return &TASKS;
  if (type == "CONTACTS") return &CONTACTS;
  if (type == "NOTES") return &NOTES;
  if (type == "EVENTS") return &EVENTS;
  if (type == "OTHERS") return &OTHERS;
  return nullptr;
}

Folder FolderFromList(const imap::ListEntry& entry) {
  Folder f;
  f.Name = entry.name;
  f.Delim = entry.delim;
  for (const imap::Value& v : entry.attrs) {
    if (v.kind != imap::Kind::kAtom) {
      f.Attrs.clear();
      break;
    }
    f.Attrs.insert(v.text);
  }
  return f;
}

}  // namespace kvr::parsers
