// The Zykora target's parser. Its folders carry their PIM type in the vendor
// attribute FTYPE of a ZYKLIST reply; folders of any other or no type are
// listed under OTHERS. Its conversions hand back the decoded item unchanged
// (the target is never a source).
#pragma once

#include "parsers/parser.h"

namespace kvr::parsers {

class Zykora : public Parser {
 public:
  using Parser::Parser;

  // ZYKLIST; every folder whose path does not begin with "~" is recorded,
  // by its FTYPE atom or else under OTHERS.
  Result<FolderMap> GetFolders(zykimap::Connection& client) override;

  mime::Decoded ParseContact(const FetchedItem& item) const override;
  mime::Decoded ParseEvent(const FetchedItem& item) const override;
  mime::Decoded ParseNote(const FetchedItem& item) const override;
  mime::Decoded ParseTask(const FetchedItem& item) const override;
};

// The vendor attribute table of one ZYKLIST line's attribute list:
// alternating names (atoms, upper-cased) and values. An odd count, a name
// that is not an atom, or no list at all gives an empty table.
std::map<std::string, imap::Value> ZykAttrsFromList(const imap::Value& list);

// The table named by a folder's FTYPE attribute: "EVENTS", "CONTACTS",
// "TASKS" or "NOTES" when FTYPE is exactly that atom, else "OTHERS".
std::string_view ZykFolderType(const std::map<std::string, imap::Value>& zyk_attrs);

}  // namespace kvr::parsers
