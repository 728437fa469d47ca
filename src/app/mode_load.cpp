/*
 * Loads item files for one user through a single session, then logs and prints a summary of the
 * tally and the time taken.
 */
#include "app/mode_load.h"

#include <chrono>
#include <iostream>

#include "common/text.h"
#include "dumper/halt.h"
#include "dumper/load.h"
#include "importer/session.h"
#include "logger/logger.h"

namespace kvr::app {

void RunLoad(const ModeContext& context) {
  importer::Session session(importer::Settings::From(context.configuration));
  const std::string& user = context.options.username;
  const auto start = std::chrono::steady_clock::now();
  dumper::LoadTally tally;
  auto done = dumper::LoadFiles(session, user, context.options.password, context.options.srcdir,
                                context.options.targetfolder, std::cout, tally);
  if (!done) dumper::PrintFailure(done.error());
  // This failure returns 1 without a summary; after other failures the summary is still given, and
  // the status is kExitIncomplete.
  if (!done && done.error().kind == dumper::kBadDirectory) {
    // Nothing was tried: a mistake on the command line.
    context.exit_status = 1;
    return;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string summary = dumper::LoadSummaryText(tally, context.options.targetfolder, seconds);
  logger::Info("[%s] %s", common::Printable(user), summary);
  PrintSummary(user, summary);
  // Complete means no error and no item left over: 9 loaded of 10 items is incomplete even when
  // done holds no error.
  if (!done || tally.loaded < tally.items) context.exit_status = kExitIncomplete;
}

}  // namespace kvr::app
