// The queue mode (-q): queue the users and start the daemon when needed.
#pragma once

#include "app/modes.h"

namespace kvr::app {

// Queues each user (runner::EnqueueUser) and, when any of them found no
// daemon holding the queue, starts the daemon once.
void RunQueue(const ModeContext& context);

// The queue's control commands. --requeue and --remove act on the users of
// -u or -f and say what they did with each; a user not in the queue, or
// being migrated (left as it is), makes the exit status kExitIncomplete.
// --forget-passwords empties the stored password of every migrated user.
void RunRequeue(const ModeContext& context);
void RunRemove(const ModeContext& context);
void RunForgetPasswords(const ModeContext& context);

}  // namespace kvr::app
