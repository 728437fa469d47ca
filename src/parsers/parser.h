// The per-server parser: finds the user's PIM folders on its server and
// turns one fetched item of each PIM type into the message written to the
// target. Implemented by Kerio and Communigate (sources) and Zykora (target).
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/text.h"
#include "mime/decode.h"
#include "parsers/folder.h"
#include "zykimap/connection.h"

namespace kvr::parsers {

// One fetched source item: the UID data item (0 when absent) and the bytes
// of BODY[] (empty when absent or NIL). The bytes are borrowed and live only
// for the duration of the conversion call. When `owner` is set it holds
// them, and the conversion empties it once the item is decoded, so that a
// large item is not held twice while it is converted.
struct FetchedItem {
  std::uint32_t uid = 0;
  std::string_view body;
  std::string* owner = nullptr;
};

// DecodeResponse of the item's bytes, then the bytes released (see above).
[[nodiscard]] mime::Decoded DecodeItem(const FetchedItem& item);

// What a conversion returns for an item that did not decode.
enum class FailureShape {
  // The message as far as decoding got: conversions that edit the decoded
  // item in place.
  kAsDecoded,
  // A message holding only the UID (for the caller's report of the skipped
  // item): conversions that build a new message.
  kUidOnly,
};

// The trace line of the original item. Its format takes the user name, then
// the UID when `with_uid`, then the whole message.
struct OriginalTrace {
  std::string_view format;
  bool with_uid = true;
};

// A new, empty message with the UID, Hash and Date of `source`, which every
// conversion keeps.
[[nodiscard]] mime::Message KeepIdentity(const mime::Message& source);

class Parser {
 public:
  explicit Parser(std::string username = {})
      : username(std::move(username)), shown(common::Printable(this->username)) {}
  virtual ~Parser() = default;

  // The PIM folders of the server `client` is connected and logged in to.
  // Returns the IMAP error of the listing command unchanged.
  virtual Result<FolderMap> GetFolders(zykimap::Connection& client) = 0;

  // The conversions. Each returns the message to append to the target; on
  // failure `error` is set and `message` holds what was decoded so far (at
  // least the UID, which the caller reports). Converters keep the source's
  // UID, Hash and Date.
  virtual mime::Decoded ParseContact(const FetchedItem& item) const = 0;
  virtual mime::Decoded ParseEvent(const FetchedItem& item) const = 0;
  virtual mime::Decoded ParseNote(const FetchedItem& item) const = 0;
  virtual mime::Decoded ParseTask(const FetchedItem& item) const = 0;

  // Login name of the user whose data this parser handles, and the same as
  // log lines show it (control bytes escaped).
  std::string username;
  std::string shown;

 protected:
  // The opening every conversion shares: decodes `item`; when that fails
  // returns the failure in `shape` (and writes no trace), otherwise traces
  // the original message with `trace` and returns the decoded item.
  [[nodiscard]] mime::Decoded Open(const FetchedItem& item, FailureShape shape, OriginalTrace trace,
                                   std::source_location where = std::source_location::current()) const;
};

}  // namespace kvr::parsers
