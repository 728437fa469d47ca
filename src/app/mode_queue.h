// The queue mode (-q): queue the users and start the daemon when needed.
#pragma once

#include "app/modes.h"

namespace kvr::app {

// Queues each user (runner::EnqueueUser) and, when any of them found no
// daemon holding the queue, starts the daemon once.
void RunQueue(const ModeContext& context);

}  // namespace kvr::app
