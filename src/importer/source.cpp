// Source detection and the choice of parsers.
#include <fmt/printf.h>

#include "imap/errors.h"
#include "importer/detect.h"
#include "importer/importer.h"
#include "logger/logger.h"
#include "parsers/communigate.h"
#include "parsers/kerio.h"
#include "parsers/zykora.h"

namespace kvr::importer {

void Importer::DetectServerType() {
  if (auto fatal = IdentifySourceServer()) logger::Fatal("%s", *fatal);
}

// Returns the text of a failure that concerns the server as a whole, and nullopt on success.
// Version, Name and Type are set together at the end, so a failed identification leaves all three
// as they were.
std::optional<std::string> Importer::IdentifySourceServer() {
  if (!SourceServer.Client) {
    return fmt::sprintf("Source server: Error detect ID capability %s", "not connected");
  }
  auto id = SourceServer.Client->GetID();
  if (!id) {
    const std::string text = fmt::sprintf("Source server: Error detect ID capability %s", id.error().message);
    // A server without ID cannot be identified, whoever logs in; an ID
    // refused or cut off is this connection's trouble and fails only the
    // user.
    if (id.error().code == imap::kErrNotAvailable) return text;
    // Control must not come back from this call: the lookup below dereferences `id`, which holds
    // an error here.
    logger::PanicMessage(text);
  }
  // A field the server left out of its ID answer reads as an empty string, so IdentifySource
  // decides what to make of it.
  auto field = [&](const char* name) {
    auto it = id->find(name);
    return it == id->end() ? std::string() : it->second;
  };
  auto identity = IdentifySource(field("name"), field("version"));
  if (!identity) return identity.error().message;
  SourceServer.Version = identity->version;
  SourceServer.Name = identity->name;
  Type = identity->type;
  logger::Info("Source Server Detected: %s Version: %s Parser: %s", identity->name, identity->version,
               identity->type);
  return std::nullopt;
}

void Importer::SetParsers() {
  SetSourceParser();
  ZykoraParser = std::make_shared<parsers::Zykora>(Account.Email);
}

// Compares the Type that IdentifySourceServer stored, so detection has to run first. With any
// other type, a parser from an earlier choice is dropped.
void Importer::SetSourceParser() {
  if (Type == "kerio") {
    SourceParser = std::make_shared<parsers::Kerio>(Account.Email);
  } else if (Type == "communigate") {
    SourceParser = std::make_shared<parsers::Communigate>(Account.Email);
  } else {
    SourceParser.reset();
  }
}

}  // namespace kvr::importer
