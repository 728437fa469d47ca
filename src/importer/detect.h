// Identification of the source server from the "name" and "version" fields of
// its IMAP ID reply: which product it is, whether it is recent enough, and
// which kind of parser reads it.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace kvr::importer {

struct SourceIdentity {
  std::string name;     // "Kerio Connect" or "CommuniGate Pro"
  std::string version;  // the version text that was compared with the minimum
  std::string type;     // "kerio" or "communigate"

  friend bool operator==(const SourceIdentity&, const SourceIdentity&) = default;
};

// The version text is the first three-part number found in `version`, else
// the whole value, else (when empty) the product's minimum. On refusal the
// error carries the complete text the process ends with.
Result<SourceIdentity> IdentifySource(std::string_view name, std::string_view version);

}  // namespace kvr::importer
