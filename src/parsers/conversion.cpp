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
  out.uid = source.uid;
  out.hash = source.hash;
  out.date = source.date;
  return out;
}

mime::Decoded Parser::Open(const FetchedItem& item, FailureShape shape, OriginalTrace trace,
                           std::source_location where) const {
  mime::Decoded decoded = DecodeItem(item);
  if (decoded.error) {
    if (shape == FailureShape::kAsDecoded) return decoded;
    mime::Message uid_only;
    uid_only.uid = decoded.message.uid;
    return mime::Decoded{std::move(uid_only), std::move(decoded.error)};
  }
  // Serialising the whole message is worth it only when the line is written.
  if (logger::TraceEnabled()) {
    const mime::Message& m = decoded.message;
    const logger::Format format(trace.format, where);
    if (trace.with_uid) {
      logger::Trace(format, shown, m.uid, m.GetMessage());
    } else {
      logger::Trace(format, shown, m.GetMessage());
    }
  }
  return decoded;
}

}  // namespace kvr::parsers
