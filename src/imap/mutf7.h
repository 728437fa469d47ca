// Modified UTF-7 for mailbox names (RFC 3501 section 5.1.3).
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace kvr::imap {

// Encodes a UTF-8 mailbox name. "INBOX" in any letter case becomes "INBOX".
// Bytes that are not valid UTF-8 are an error.
Result<std::string> EncodeMailbox(std::string_view utf8);

// Decodes a name read from the server into UTF-8. "INBOX" in any letter
// case becomes "INBOX". A malformed &...- sequence is an error.
Result<std::string> DecodeMailbox(std::string_view mutf7);

}  // namespace kvr::imap
