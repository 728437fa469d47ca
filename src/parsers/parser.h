// The per-server parser: finds the user's PIM folders on its server and
// turns one fetched item of each PIM type into the message written to the
// target. Implemented by Kerio and Communigate (sources) and Zykora (target).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "mime/decode.h"
#include "parsers/folder.h"
#include "zykimap/custom_client.h"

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

// What a conversion returns for an item that did not decode: a message
// holding only the UID (for the caller's report of the skipped item) and the
// decoding error.
[[nodiscard]] mime::Decoded UidOnlyFailure(mime::Decoded failed);

class Parser {
 public:
  explicit Parser(std::string username = {}) : Username(std::move(username)) {}
  virtual ~Parser() = default;

  // The PIM folders of the server `client` is connected and logged in to.
  // Returns the IMAP error of the listing command unchanged.
  virtual Result<FolderMap> GetFolders(zykimap::CustomClient& client) = 0;

  // The conversions. Each returns the message to append to the target; on
  // failure `error` is set and `message` holds what was decoded so far (at
  // least the UID, which the caller reports). Converters keep the source's
  // UID, Hash and Date.
  virtual mime::Decoded ParseContact(const FetchedItem& item) const = 0;
  virtual mime::Decoded ParseEvent(const FetchedItem& item) const = 0;
  virtual mime::Decoded ParseNote(const FetchedItem& item) const = 0;
  virtual mime::Decoded ParseTask(const FetchedItem& item) const = 0;

  // Login name of the user whose data this parser handles.
  std::string Username;
};

}  // namespace kvr::parsers
