// Kept apart from the line model: it is the one operation that needs the
// UUID source of tools.
#include "tools/tools.h"
#include "vcalendar/vcalendar.h"

namespace kvr::vcalendar {

Result<void> VCalendar::DetectTagUID() {
  if (TagExists("UID", "") >= 0) return {};
  // Without a random source no identifier can be made that could not clash:
  // the caller reports the item as not converted.
  auto uuid = tools::GetUUID();
  if (!uuid) return std::unexpected(uuid.error());
  AddTag("UID", *uuid, {}, TagExists("BEGIN", "VTODO"));
  return {};
}

}  // namespace kvr::vcalendar
