#include "app/mode_load.h"

#include "dumper/load.h"
#include "importer/importer.h"

namespace kvr::app {

void RunLoad(const ModeContext& context) {
  importer::Importer p = importer::NewImporter(context.configuration);
  dumper::Load(p, context.options.username, context.options.password, context.options.srcdir,
               context.options.targetfolder);
}

}  // namespace kvr::app
