// Kept apart from the line model: it is the one operation that needs the
// UUID source of tools.
#include "tools/tools.h"
#include "vcalendar/vcalendar.h"

namespace kvr::vcalendar {

void VCalendar::DetectTagUID() {
  if (TagExists("UID", "") >= 0) return;
  AddTag("UID", tools::GetUUID(), {}, TagExists("BEGIN", "VTODO"));
}

}  // namespace kvr::vcalendar
