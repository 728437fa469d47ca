// The CommuniGate Pro source's parser. Its PIM folders carry a class
// sublist ("IPF.Appointment", "IPF.Contact", "IPF.Task", "IPF.StickyNote")
// in the attribute list of the reply to LIST (CLASS); its items are
// converted for the target (contacts and groups, events, tasks, notes).
#pragma once

#include "parsers/parser.h"

namespace kvr::parsers {

class Communigate : public Parser {
 public:
  using Parser::Parser;

  // LIST (CLASS) "" "*". Paths beginning with "~" are passed over. Every
  // sublist of the attribute list whose first element is one of the class
  // names as a quoted string enters the folder in that class's table, so a
  // folder may be in several tables (one shared Folder).
  Result<FolderMap> GetFolders(zykimap::Connection& client) override;

  mime::Decoded ParseContact(const FetchedItem& item) const override;
  mime::Decoded ParseEvent(const FetchedItem& item) const override;
  mime::Decoded ParseNote(const FetchedItem& item) const override;
  mime::Decoded ParseTask(const FetchedItem& item) const override;
};

}  // namespace kvr::parsers
