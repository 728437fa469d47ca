// Zykora items are already in the form the target keeps: the conversions
// only decode them.
#include "parsers/zykora.h"

namespace kvr::parsers {

mime::Decoded Zykora::ParseContact(const FetchedItem& item) const { return DecodeItem(item); }
mime::Decoded Zykora::ParseEvent(const FetchedItem& item) const { return DecodeItem(item); }
mime::Decoded Zykora::ParseNote(const FetchedItem& item) const { return DecodeItem(item); }
mime::Decoded Zykora::ParseTask(const FetchedItem& item) const { return DecodeItem(item); }

}  // namespace kvr::parsers
