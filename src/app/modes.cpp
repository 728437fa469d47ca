#include "app/modes.h"

#include <array>

#include "app/mode_one.h"
#include "app/mode_queue.h"
#include "dumper/dump.h"
#include "dumper/load.h"
#include "importer/importer.h"
#include "logger/logger.h"

namespace kvr::app {
namespace {

// Dump mode: one Importer for every user, each user's items to files.
void RunDump(const ModeContext& context) {
  importer::Importer p = importer::NewImporter(context.configuration);
  for (const User& user : context.users) {
    if (context.from_csv) logger::Info("Dumping PIM of user: %s", user.name);
    dumper::Dump(p, user.name, user.password);
  }
}

// Load mode: the item files of --srcdir into --targetfolder.
void RunLoad(const ModeContext& context) {
  importer::Importer p = importer::NewImporter(context.configuration);
  dumper::Load(p, context.options.username, context.options.password, context.options.srcdir,
               context.options.targetfolder);
}

// The dispatch table: each mode's handler.
constexpr std::array<ModeEntry, 5> kModes = {{
    {Mode::kOne, "one", "-o", &RunOne},
    {Mode::kQueue, "queue", "-q", &RunQueue},
    {Mode::kBatch, "batch", "-b", &RunBatch},
    {Mode::kDump, "dump", "--dump", &RunDump},
    {Mode::kLoad, "load", "--load", &RunLoad},
}};

}  // namespace

std::span<const ModeEntry> ModeTable() { return kModes; }

const ModeEntry& EntryFor(Mode mode) {
  for (const ModeEntry& e : kModes) {
    if (e.mode == mode) return e;
  }
  return kModes.front();
}

}  // namespace kvr::app
