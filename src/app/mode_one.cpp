/*
 * Migrates the users in turn, each with its own importer copy and report, and prints a summary
 * after each.
 */
#include "app/mode_one.h"

#include <memory>

#include "app/progress.h"
#include "common/text.h"
#include "importer/importer.h"
#include "logger/logger.h"
#include "runner/one_user.h"

namespace kvr::app {

void RunOne(const ModeContext& context) {
  const importer::Importer fresh(importer::Settings::From(context.configuration));
  for (const User& user : context.users) {
    if (context.from_csv) logger::Trace("Runnig migration for user: %s", common::Printable(user.name));
    // The copy is moved away below, so fresh must stay untouched for the next user.
    importer::Importer run = fresh;
    auto report = std::make_shared<report::UserReport>(user.name);
    run.SetReport(report);
    AttachTerminalProgress(*report);
    runner::MigrateOneUser(std::move(run), user.name, user.password, context.working_dir);
    PrintSummary(user.name, report::SummaryText(*report));
    // Set but not cleared, so one incomplete user marks the whole run.
    if (!report::Complete(*report)) context.exit_status = kExitIncomplete;
  }
}

}  // namespace kvr::app
