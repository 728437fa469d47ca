/*
 * Builds the folder and message descriptions that a test server is loaded with. One builder per
 * dialect fills only the fields that dialect uses and leaves the others at their defaults.
 * TypedFolder chooses among them, taking the kerio flag or the communigate class from one table.
 * FolderWith then joins a finished folder with its messages.
 */
#include "support/folders.h"

#include <map>
#include <stdexcept>
#include <utility>

namespace kvr::testserver {

namespace {

struct TypeMarks {
  const char* kerio_flag;
  const char* communigate_class;
};

// The lookup is exact and case-sensitive, so \"contacts\" throws. The reference stays valid
// because the table is static; std::less<> lets find take a string_view without building a string.
const TypeMarks& MarksOf(std::string_view type) {
  static const std::map<std::string, TypeMarks, std::less<>> kMarks = {
      {"CONTACTS", {"\\Keriocontact", "IPF.Contact"}},
      {"EVENTS", {"\\Keriocalendar", "IPF.Appointment"}},
      {"TASKS", {"\\Keriotodo", "IPF.Task"}},
      {"NOTES", {"\\Kerionote", "IPF.StickyNote"}},
  };
  auto it = kMarks.find(type);
  if (it == kMarks.end()) throw std::out_of_range("no PIM type: " + std::string(type));
  return it->second;
}

}  // namespace

FolderSpec KerioFolder(std::string name, std::vector<std::string> flags) {
  FolderSpec f;
  f.name = std::move(name);
  f.flags = std::move(flags);
  return f;
}

FolderSpec CommunigateFolder(std::string name, std::vector<std::string> classes,
                             std::vector<std::string> atom_classes) {
  FolderSpec f;
  f.name = std::move(name);
  f.classes = std::move(classes);
  f.atom_classes = std::move(atom_classes);
  return f;
}

FolderSpec ZykoraFolder(std::string name, std::string ftype, std::optional<std::uint32_t> fuid,
                        std::optional<std::uint32_t> fuserid) {
  FolderSpec f;
  f.name = std::move(name);
  f.ftype = std::move(ftype);
  f.fuid = fuid;
  f.fuserid = fuserid;
  return f;
}

FolderSpec TypedFolder(Dialect dialect, std::string name, std::string_view type) {
  // Comes before the table lookup, which has no entry for the empty type and would throw.
  if (type.empty()) {
    FolderSpec unmarked;
    unmarked.name = std::move(name);
    return unmarked;
  }
  switch (dialect) {
    case Dialect::kKerio:
      return KerioFolder(std::move(name), {MarksOf(type).kerio_flag});
    case Dialect::kCommunigate:
      return CommunigateFolder(std::move(name), {MarksOf(type).communigate_class});
    case Dialect::kZykora:
      (void)MarksOf(type);
      // The type name itself is the FTYPE; the lookup before it is made only for its exception on
      // an unknown type.
      return ZykoraFolder(std::move(name), std::string(type));
  }
  throw std::out_of_range("no dialect");
}

MailboxSet FolderWith(FolderSpec folder, const std::vector<std::string>& items) {
  MailboxSet set;
  // Each message copies the folder's name, so this loop must run before `folder` is moved from.
  for (const std::string& item : items) set.messages.push_back(MessageSpec{folder.name, item, {}, ""});
  set.folders = {std::move(folder)};
  return set;
}

}  // namespace kvr::testserver
