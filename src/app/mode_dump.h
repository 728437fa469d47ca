// The dump mode (--dump): each user's source items to files.
#pragma once

#include "app/modes.h"

namespace kvr::app {

// One Importer for every user; each user's items go to files (Dump).
void RunDump(const ModeContext& context);

}  // namespace kvr::app
