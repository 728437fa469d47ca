#include "app/mode_dump.h"

#include <memory>

#include "app/progress.h"
#include "dumper/dump.h"
#include "importer/importer.h"
#include "logger/logger.h"
#include "platform/terminal.h"

namespace kvr::app {

void RunDump(const ModeContext& context) {
  importer::Importer p = importer::NewImporter(context.configuration);
  for (const User& user : context.users) {
    if (context.from_csv) logger::Info("Dumping PIM of user: %s", user.name);
    // Dumps write no report; the counters only feed the progress line.
    p.Report.reset();
    if (platform::StdoutIsTerminal()) {
      p.Report = std::make_shared<report::UserReport>(user.name);
      AttachTerminalProgress(*p.Report);
    }
    dumper::Dump(p, user.name, user.password);
  }
}

}  // namespace kvr::app
