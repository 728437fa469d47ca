// The guarded single migration of the one-time mode.
#pragma once

#include <string>

#include "importer/importer.h"

namespace kvr::runner {

// Runs i.Run(user, pass). A failure that abandons the migration is logged at
// error level as "Migration for <user> failed: <text>" and swallowed, so
// the caller can go on with its next user. Does not touch the queue.
void Runonce(importer::Importer i, const std::string& user, const std::string& pass);

}  // namespace kvr::runner
