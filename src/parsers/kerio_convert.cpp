// Interim pass-through: the Kerio conversions return the decoded item unchanged.
#include "parsers/kerio.h"

namespace kvr::parsers {

Decoded Kerio::ParseContact(const FetchedItem& item) const {
  return DecodeResponse(item.body, item.uid);
}
Decoded Kerio::ParseEvent(const FetchedItem& item) const {
  return DecodeResponse(item.body, item.uid);
}
Decoded Kerio::ParseNote(const FetchedItem& item) const {
  return DecodeResponse(item.body, item.uid);
}
Decoded Kerio::ParseTask(const FetchedItem& item) const {
  return DecodeResponse(item.body, item.uid);
}

}  // namespace kvr::parsers
