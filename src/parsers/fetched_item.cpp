// Decoding a fetched item for a conversion.
#include "parsers/parser.h"

#include <string>

namespace kvr::parsers {

Decoded DecodeItem(const FetchedItem& item) {
  Decoded decoded = DecodeResponse(item.body, item.uid);
  // The decoded message holds what the conversion needs from here on.
  if (item.owner != nullptr) std::string().swap(*item.owner);
  return decoded;
}

}  // namespace kvr::parsers
