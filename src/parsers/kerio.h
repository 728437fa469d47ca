// The Kerio Connect source's parser. Its PIM folders carry the flags
// \Keriocalendar, \Keriocontact, \Keriotodo and \Kerionote in the reply to
// LIST (X-ALL); its items are converted for the target (contacts and
// distribution lists, events, tasks, notes).
#pragma once

#include "parsers/parser.h"

namespace kvr::parsers {

class Kerio : public Parser {
 public:
  using Parser::Parser;

  // LIST (X-ALL) "" "*". Paths beginning with "~" or with "Public Folders"
  // are passed over; the first of calendar, contact, todo, note flags found
  // (exact case) decides the table; folders without one are not recorded.
  Result<FolderMap> GetFolders(zykimap::Connection& client) override;

  mime::Decoded ParseContact(const FetchedItem& item) const override;
  mime::Decoded ParseEvent(const FetchedItem& item) const override;
  mime::Decoded ParseNote(const FetchedItem& item) const override;
  mime::Decoded ParseTask(const FetchedItem& item) const override;
};

}  // namespace kvr::parsers
