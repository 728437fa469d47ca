#include "runner/one_user.h"

#include <exception>
#include <memory>

#include "common/text.h"
#include "logger/logger.h"

namespace kvr::runner {

void MigrateOneUser(importer::Importer i, const std::string& user, const std::string& pass,
                    const std::string& working_dir) {
  RunWithReport(i, user, working_dir, [&] {
    try {
      i.Run(user, pass);
    } catch (const std::exception& e) {
      // The user name is an argument, never part of the format: a "%" in a
      // login name must not be read as a placeholder.
      logger::Error("Migration for %s failed: %s", common::Printable(user), e.what());
      throw;
    }
  });
}

void RunWithReport(importer::Importer& i, const std::string& user, const std::string& working_dir,
                   const std::function<void()>& run, bool rethrow) {
  // A rerun reads only what changed in the folders known unchanged.
  i.SetStateFile(importer::FolderStates::PathFor(working_dir, user));
  auto report = std::make_shared<report::UserReport>(user);
  if (!i.report()) i.SetReport(report);
  report = i.report();
  std::string failure;
  std::exception_ptr raised;
  try {
    run();
  } catch (const std::exception& e) {
    failure = e.what();
    if (failure.empty()) failure = "unknown failure";
    raised = std::current_exception();
  }
  report->SetSource(i.session().source_kind(), i.session().source_version());
  report::Conclude(*report, working_dir, failure);
  if (raised && rethrow) std::rethrow_exception(raised);
}

}  // namespace kvr::runner
