#include "app/mode_dump.h"

#include <iostream>
#include <memory>

#include "app/progress.h"
#include "common/text.h"
#include "dumper/dump.h"
#include "dumper/halt.h"
#include "importer/session.h"
#include "logger/logger.h"

namespace kvr::app {

void RunDump(const ModeContext& context) {
  const importer::Settings settings = importer::Settings::From(context.configuration);
  for (const User& user : context.users) {
    if (context.from_csv) logger::Info("Dumping PIM of user: %s", common::Printable(user.name));
    // The report is not written to a file: it counts what was written for
    // the summary and feeds the progress line.
    auto report = std::make_shared<report::UserReport>(user.name);
    AttachTerminalProgress(*report);
    dumper::DumpState state;
    importer::Session session(settings);
    auto done = dumper::DumpUser(session, report.get(), user.name, user.password, state, std::cerr);
    report->Finish(report::Clock::now(), done ? std::string() : done.error().message);
    if (!done) dumper::PrintFailure(done.error());
    const std::string summary = dumper::DumpSummaryText(*report, state.dirname);
    logger::Info("[%s] %s", common::Printable(user.name), summary);
    PrintSummary(user.name, summary);
    if (!report::Complete(*report)) context.exit_status = kExitIncomplete;
    // A user whose name cannot be used in a file name is only skipped; any
    // other failure ends the dump, as the server or the disk will fail the
    // next user too.
    if (!done && done.error().kind != dumper::kRefused) return;
  }
}

}  // namespace kvr::app
