// Decoding a fetched item for a conversion.
#include "parsers/parser.h"

#include <string>

namespace kvr::parsers {

mime::Decoded DecodeItem(const FetchedItem& item) {
  mime::Decoded decoded = mime::DecodeResponse(item.body, item.uid);
  // The decoded message holds what the conversion needs from here on.
  if (item.owner != nullptr) std::string().swap(*item.owner);
  return decoded;
}

mime::Decoded UidOnlyFailure(mime::Decoded failed) {
  mime::Message uidOnly;
  uidOnly.UID = failed.message.UID;
  return mime::Decoded{std::move(uidOnly), std::move(failed.error)};
}

}  // namespace kvr::parsers
