#include "app/daemon_start.h"

#include "app/startup.h"
#include "logger/logger.h"
#include "platform/process.h"

namespace kvr::app {

void StartDaemon(const std::string& program, const Options& options) {
  auto binary = platform::AbsolutePath(program);
  if (!binary) logger::Fatal("Unable to obtain the binary location: %s", binary.error().message);
  // Users are already queued when this runs; a daemon that does not start
  // leaves them waiting, so say so rather than report success in silence.
  if (auto started = platform::StartDetached(*binary, DaemonArgs(options)); !started) {
    logger::Error("Failed to start the queue daemon: %s", started.error().message);
  }
}

}  // namespace kvr::app
