#include "app/mode_one.h"

#include <memory>

#include "app/progress.h"
#include "importer/importer.h"
#include "logger/logger.h"
#include "runner/runonce.h"

namespace kvr::app {

void RunOne(const ModeContext& context) {
  const importer::Importer fresh = importer::NewImporter(context.configuration);
  for (const User& user : context.users) {
    if (context.from_csv) logger::Trace("Runnig migration for user: %s", user.name);
    importer::Importer run = fresh;
    run.Report = std::make_shared<report::UserReport>(user.name);
    AttachTerminalProgress(*run.Report);
    runner::Runonce(std::move(run), user.name, user.password);
  }
}

}  // namespace kvr::app
