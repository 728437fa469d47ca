// The load mode (--load): item files into one target folder.
#pragma once

#include "app/modes.h"

namespace kvr::app {

// Loads the item files of --srcdir into --targetfolder of the account
// options' user (Load).
void RunLoad(const ModeContext& context);

}  // namespace kvr::app
