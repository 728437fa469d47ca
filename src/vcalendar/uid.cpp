// Kept apart from the line model: it is the one operation that needs the
// UUID source of tools.
#include "logger/logger.h"
#include "tools/tools.h"
#include "vcalendar/vcalendar.h"

namespace kvr::vcalendar {

void VCalendar::DetectTagUID() {
  if (TagExists("UID", "") >= 0) return;
  auto uuid = tools::GetUUID();
  // Without a random source no identifier can be made that could not clash:
  // the user's migration is abandoned.
  if (!uuid) logger::Panic("%s", uuid.error().message);
  AddTag("UID", *uuid, {}, TagExists("BEGIN", "VTODO"));
}

}  // namespace kvr::vcalendar
