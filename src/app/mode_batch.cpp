/*
 * Turns this process into the queue daemon, with stop signals caught before the daemon runs.
 */
#include "app/mode_batch.h"

#include "platform/signals.h"

#include "logger/logger.h"
#include "runner/daemon.h"

namespace kvr::app {

void RunBatch(const ModeContext& context) {
  logger::SetBackgroundRun(true);
  platform::CatchStopSignal();
  runner::Daemon(context.working_dir, context.configuration).Run();
}

}  // namespace kvr::app
