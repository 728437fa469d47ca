#include "runner/runonce.h"

#include <exception>
#include <memory>

#include "common/text.h"
#include "logger/logger.h"
#include "runner/queue_state.h"

namespace kvr::runner {

void Runonce(importer::Importer i, const std::string& user, const std::string& pass) {
  RunReported(i, user, [&] {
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

void RunReported(importer::Importer& i, const std::string& user, const std::function<void()>& run,
                 bool rethrow) {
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
  report::Conclude(*report, WorkingDir, failure);
  if (raised && rethrow) std::rethrow_exception(raised);
}

}  // namespace kvr::runner
