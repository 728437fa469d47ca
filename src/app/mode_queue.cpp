/*
 * Carries out the queueing and the queue's control commands by calling the runner's queue
 * functions with the working directory and the users of the context. The control commands announce
 * their results through Tell, on standard output and in the log alike; requeue and remove share
 * Report for this.
 */
#include "app/mode_queue.h"

#include <cstdio>
#include <string>
#include <vector>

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
  // Runs after the loop, so the users are queued before a daemon starts, and several requests lead
  // to one start. The callback may be unset, in which case none is started.
  if (need_to_start && context.start_daemon) context.start_daemon();
}

namespace {

void Tell(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  // The line goes in as an argument, not as the format, so a percent sign in a user name is plain
  // text.
  logger::Info("%s", line);
}

// Says what a control command did with each user.
void Report(const ModeContext& context, const runner::QueueEdit& edit, std::string_view done) {
  for (const std::string& user : edit.done) Tell("[" + common::Printable(user) + "] " + std::string(done));
  for (const std::string& user : edit.unknown) {
    Tell("[" + common::Printable(user) + "] is not in the queue of " + context.working_dir);
  }
  for (const std::string& user : edit.running) {
    Tell("[" + common::Printable(user) + "] is being migrated and was left as it is; try again once it ends");
  }
  // Users in edit.done alone leave the exit status as it was.
  if (!edit.unknown.empty() || !edit.running.empty()) context.exit_status = kExitIncomplete;
}

std::vector<std::string> Names(const ModeContext& context) {
  std::vector<std::string> names;
  for (const User& user : context.users) names.push_back(user.name);
  return names;
}

}  // namespace

void RunRequeue(const ModeContext& context) {
  Report(context, runner::RequeueUsers(context.working_dir, Names(context)),
         "set back to new with its retries at 0");
}

void RunRemove(const ModeContext& context) {
  Report(context, runner::RemoveUsers(context.working_dir, Names(context)),
         "removed from the queue with its password");
}

void RunForgetPasswords(const ModeContext& context) {
  const std::vector<std::string> forgotten = runner::ForgetPasswords(context.working_dir);
  for (const std::string& user : forgotten) Tell("[" + common::Printable(user) + "] stored password deleted");
  // The plural follows the count: 0 stored passwords, 1 stored password, 2 stored passwords.
  Tell(std::to_string(forgotten.size()) + " stored password" + (forgotten.size() == 1 ? "" : "s") +
       " of migrated users deleted");
}

}  // namespace kvr::app
