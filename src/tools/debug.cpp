/*
 * Tells whether the configured log level is DEBUG in any letter case, reading it afresh each call.
 */
#include <cctype>

#include "config/config.h"
#include "tools/tools.h"

namespace kvr::tools {

bool IsDebug() {
  std::string level = config::Current().GetString("Log.level");
  for (char& c : level) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return level == "DEBUG";
}

}  // namespace kvr::tools
