// The program's IMAP connection: a generic imap::Client plus the commands
// of the Zykora target (ZYKSTART, ZYKLIST, ZYKSETTYPE), LIST with a
// selection option, and ID with a reader for its reply.
//
// Every standard operation is reached through `client()` (or ->), unchanged.
// The operations here log nothing and return the client's errors unchanged:
// a refused state (ErrorKind::kRefused, nothing sent), a missing capability
// (ErrorKind::kNotSupported), NO/BAD with the server's text, connection errors.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "imap/client.h"

namespace kvr::zykimap {

// Field-name -> value table of an ID reply.
using IDMap = std::map<std::string, std::string>;

class Connection {
 public:
  explicit Connection(std::unique_ptr<imap::Client> client);

  imap::Client& client() { return *client_; }
  const imap::Client& client() const { return *client_; }
  imap::Client* operator->() { return client_.get(); }
  const imap::Client* operator->() const { return client_.get(); }

  // ZYKSTART <version> ()
  Result<imap::Completion> ZykStart(std::string_view version);
  // ZYKLIST () "*" (FUID FUSERID FTYPE); data: the LIST-form folder lines
  // (read them with imap::ParseList; the vendor list is ListEntry::extra[0]).
  Result<imap::Completion> ZykList();
  // ZYKSETTYPE (<first> <second>) <type>; the run passes FUSERID, FUID.
  Result<imap::Completion> ZykSetFolderType(std::uint32_t first, std::uint32_t second, std::string_view type);
  // LIST (<option>) <reference> <pattern>, or LIST <reference> <pattern> when
  // `option` is empty; data: the LIST responses.
  Result<imap::Completion> ListExtended(std::string_view option, std::string_view reference,
                                        std::string_view pattern);
  // ID ("") when ID is announced (else ErrorKind::kNotSupported, nothing sent);
  // returns ParseIdReply of the reply. `behind`, when given, runs once ID is
  // sent and before its reply is read, so that the commands it sends go
  // out in the same round trip.
  Result<IDMap> GetID(const std::function<void()>& behind = {});

 private:
  std::unique_ptr<imap::Client> client_;
};

// The commands ZykStart and ZykSetFolderType send, for Client::Begin.
imap::Command ZykStartCommand(std::string_view version);
imap::Command ZykSetFolderTypeCommand(std::uint32_t first, std::uint32_t second, std::string_view type);

// Registers ZYKSTART (labels ZYKSTART, ZYKVERSION), ZYKLIST (ZYKLIST, LIST)
// and ZYKSETTYPE (ZYKSETTYPE), each allowed when authenticated or selected,
// in the connection's command table, and wraps it.
std::unique_ptr<Connection> NewConnection(std::unique_ptr<imap::Client> client);

// The identification table from an ID command's data: the second element of
// the first response, read with AsMap; an empty table when there is no
// response, no second element, or it is NIL.
IDMap ParseIdReply(const std::vector<imap::Response>& data);

// A list of alternating names and values as a table. Names and values are
// trimmed of blank, CR, LF, tab and double quote at both ends; a repeated
// name keeps its last value. Not a list, an odd count, or a name or value
// that is neither text nor NIL: empty table. A NIL value (allowed by
// RFC 2971) leaves that name out.
IDMap AsMap(const imap::Value& field);

}  // namespace kvr::zykimap
