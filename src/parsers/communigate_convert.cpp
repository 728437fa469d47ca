// Interim pass-through: the Communigate conversions return the decoded item unchanged.
#include "parsers/communigate.h"

namespace kvr::parsers {

Decoded Communigate::ParseContact(const FetchedItem& item) const {
  return DecodeResponse(item.body, item.uid);
}
Decoded Communigate::ParseEvent(const FetchedItem& item) const {
  return DecodeResponse(item.body, item.uid);
}
Decoded Communigate::ParseNote(const FetchedItem& item) const {
  return DecodeResponse(item.body, item.uid);
}
Decoded Communigate::ParseTask(const FetchedItem& item) const {
  return DecodeResponse(item.body, item.uid);
}

}  // namespace kvr::parsers
