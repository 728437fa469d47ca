#include "app/mode_batch.h"

#include "logger/logger.h"
#include "runner/daemon.h"

namespace kvr::app {

void RunBatch(const ModeContext& context) {
  logger::SetBackgroundRun(true);
  runner::Queuerun(context.configuration);
}

}  // namespace kvr::app
