/*
 * Maps each run mode to the function that carries it out and prints the result lines of users. The
 * table has a row for each enumerator of Mode, so a new mode needs a row here and a larger array
 * count.
 */
#include "app/modes.h"

#include <array>
#include <cstdio>

#include <fmt/format.h>

#include "app/mode_batch.h"
#include "app/mode_dump.h"
#include "app/mode_load.h"
#include "app/mode_one.h"
#include "app/mode_queue.h"
#include "app/mode_status.h"
#include "app/mode_verify.h"
#include "common/text.h"

namespace kvr::app {
namespace {

// The dispatch table: each mode's handler.
constexpr std::array<ModeEntry, 11> kModes = {{
    {Mode::kOne, "one", "-o", &RunOne},
    {Mode::kQueue, "queue", "-q", &RunQueue},
    {Mode::kBatch, "batch", "-b", &RunBatch},
    {Mode::kDump, "dump", "--dump", &RunDump},
    {Mode::kLoad, "load", "--load", &RunLoad},
    {Mode::kStatus, "status", "--status", &RunStatus},
    {Mode::kVerify, "verify", "--verify", &RunVerify},
    {Mode::kRequeue, "requeue", "--requeue", &RunRequeue},
    {Mode::kRemove, "remove", "--remove", &RunRemove},
    {Mode::kForgetPasswords, "forget-passwords", "--forget-passwords", &RunForgetPasswords},
    {Mode::kStop, "stop", "--stop", &RunStop},
}};

}  // namespace

void PrintSummary(std::string_view user, std::string_view text) {
  const std::string line = fmt::format("[{}] {}\n", common::Printable(user), text);
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushed at once so that the line appears while the run goes on, even when standard output is a
  // buffered pipe or file.
  std::fflush(stdout);
}

const ModeEntry& EntryFor(Mode mode) {
  for (const ModeEntry& e : kModes) {
    if (e.mode == mode) return e;
  }
  // Reached only for a Mode value without a row, which then runs as the first row, "-o".
  return kModes.front();
}

}  // namespace kvr::app
