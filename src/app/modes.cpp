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

// Wiring a mode: write its handler (one file per mode) and put it here with
// `available` true.
constexpr std::array<ModeEntry, 5> kModes = {{
    {Mode::kOne, "one", "-o", &RunOne, true},
    {Mode::kQueue, "queue", "-q", &RunQueue, true},
    {Mode::kBatch, "batch", "-b", &RunBatch, true},
    {Mode::kDump, "dump", "--dump", &RunDump, true},
    {Mode::kLoad, "load", "--load", &RunLoad, true},
}};

}  // namespace

std::span<const ModeEntry> ModeTable() { return kModes; }

const ModeEntry& EntryFor(Mode mode) {
  for (const ModeEntry& e : kModes) {
    if (e.mode == mode) return e;
  }
  return kModes.front();
}

bool IsModeOption(std::string_view long_name) {
  for (const ModeEntry& e : kModes) {
    if (e.long_name == long_name) return true;
  }
  return false;
}

bool ModeAvailable(std::string_view long_name) {
  for (const ModeEntry& e : kModes) {
    if (e.long_name == long_name) return e.available;
  }
  return false;
}

void RunUnavailable(const ModeContext& context) {
  logger::Error("Mode %s is not available in this build", EntryFor(context.mode).flag);
}

}  // namespace kvr::app
