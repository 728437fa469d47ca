#include "app/mode_dump.h"

#include "dumper/dump.h"
#include "importer/importer.h"
#include "logger/logger.h"

namespace kvr::app {

void RunDump(const ModeContext& context) {
  importer::Importer p = importer::NewImporter(context.configuration);
  for (const User& user : context.users) {
    if (context.from_csv) logger::Info("Dumping PIM of user: %s", user.name);
    dumper::Dump(p, user.name, user.password);
  }
}

}  // namespace kvr::app
