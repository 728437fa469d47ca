// The queue mode (-q) and the batch mode (-b, the queue daemon).
#pragma once

#include "app/modes.h"

namespace kvr::app {

// Queues each user (Queueuser) and, when any of them found no daemon
// holding the queue, starts the daemon once.
void RunQueue(const ModeContext& context);

// Marks the process as running in the background and runs the daemon
// (Queuerun). The users of a CSV file are not used.
void RunBatch(const ModeContext& context);

}  // namespace kvr::app
