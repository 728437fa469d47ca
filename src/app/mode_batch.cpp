#include "app/mode_batch.h"

#include "logger/logger.h"
#include "runner/daemon.h"

namespace kvr::app {

void RunBatch(const ModeContext& context) {
  logger::SetBackgroundRun(true);
  runner::Daemon(context.working_dir, context.configuration).Run();
}

}  // namespace kvr::app
