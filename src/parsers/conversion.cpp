// What every conversion starts with: the item decoded and its bytes
// released, the failure in the conversion's shape, the original traced.
#include <string>

#include "logger/logger.h"
#include "parsers/parser.h"

namespace kvr::parsers {

mime::Decoded DecodeItem(const FetchedItem& item) {
  mime::Decoded decoded = mime::DecodeResponse(item.body, item.uid);
  // The decoded message holds what the conversion needs from here on.
  if (item.owner != nullptr) std::string().swap(*item.owner);
  return decoded;
}

mime::Message KeepIdentity(const mime::Message& source) {
  mime::Message out;
  out.UID = source.UID;
  out.Hash = source.Hash;
  out.Date = source.Date;
  return out;
}

mime::Decoded Parser::Open(const FetchedItem& item, FailureShape shape, OriginalTrace trace,
                           std::source_location where) const {
  mime::Decoded decoded = DecodeItem(item);
  if (decoded.error) {
    if (shape == FailureShape::kAsDecoded) return decoded;
    mime::Message uidOnly;
    uidOnly.UID = decoded.message.UID;
    return mime::Decoded{std::move(uidOnly), std::move(decoded.error)};
  }
  // Serialising the whole message is worth it only when the line is written.
  if (logger::TraceEnabled()) {
    const mime::Message& m = decoded.message;
    const logger::Format format(trace.format, where);
    if (trace.withUid) {
      logger::Trace(format, Shown, m.UID, m.GetMessage());
    } else {
      logger::Trace(format, Shown, m.GetMessage());
    }
  }
  return decoded;
}

}  // namespace kvr::parsers
