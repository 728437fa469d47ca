#include "runner/runonce.h"

#include <exception>

#include "logger/logger.h"

namespace kvr::runner {

void Runonce(importer::Importer i, const std::string& user, const std::string& pass) {
  try {
    i.Run(user, pass);
  } catch (const std::exception& e) {
    // The user name is an argument, never part of the format: a "%" in a
    // login name must not be read as a placeholder.
    logger::Error("Migration for %s failed: %s", user, e.what());
  }
}

}  // namespace kvr::runner
