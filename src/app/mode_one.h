// The one-time mode (-o): migrate each user now, one after the other.
#pragma once

#include "app/modes.h"

namespace kvr::app {

// Builds one Importer from the configuration and runs a copy of it for each
// user (runner::MigrateOneUser), so every user starts from the same fresh
// settings. A user whose migration fails is reported and the next one still
// runs.
void RunOne(const ModeContext& context);

}  // namespace kvr::app
