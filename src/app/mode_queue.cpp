#include "app/mode_queue.h"

#include "common/text.h"
#include "logger/logger.h"
#include "runner/queue.h"

namespace kvr::app {

void RunQueue(const ModeContext& context) {
  bool need_to_start = false;
  for (const User& user : context.users) {
    if (context.from_csv)
      logger::Trace("Adding user: %s to the migration queue", common::Printable(user.name));
    if (runner::EnqueueUser(context.working_dir, user.name, user.password, context.continuous)) {
      need_to_start = true;
    }
  }
  if (need_to_start && context.start_daemon) context.start_daemon();
}

}  // namespace kvr::app
