// Repairs of calendar constructs that the source servers write (Kerio
// Connect first among them) and the target does not take. Each changes the
// calendar's Lines in place; none fails or logs. The event converters apply
// them in the order declared here.
#pragma once

#include <string_view>

#include "vcalendar/vcalendar.h"

namespace kvr::vcalendar {

// TZID values and TZID parameters: ", " -> "," then "," -> "/ ". TRIGGER
// lines with VALUE=DATE-TIME become relative alarms: the offset from the
// start (or with RELATED=END the end) of their event or task, -PT15H when
// the two times cannot be compared (see RelateAbsoluteTriggers).
void RepairZonesAndAlarms(VCalendar& cal);

// Per VEVENT block: drops ORGANIZER when there is no ATTENDEE, adds
// ORGANIZER:mailto:<username> when there are attendees but no organizer,
// and gives later events without DTSTAMP the DTSTAMP lines of the first
// event. An END:VEVENT with no open block is copied as an ordinary line.
// An unclosed block is dropped with every line after its BEGIN:VEVENT, and
// a BEGIN:VEVENT inside an open block drops the unfinished one.
void RepairEvents(VCalendar& cal, std::string_view username);

// Monthly RRULEs: INTERVAL defaults to 1, an ordinal inside BYDAY moves to
// BYSETPOS; the rule is normalised by splitting and joining.
void RepairMonthlyRules(VCalendar& cal);

// URL;VALUE=URI values: a "," or ";" after any character other than a
// backslash gets a backslash.
void EscapeUrlSeparators(VCalendar& cal);

// FILENAME -> X-FILENAME.
void RenameFilenameToX(VCalendar& cal);

// title -> X-TITLE.
void RenameTitleToX(VCalendar& cal);

// The LOCATION parameter OTHER -> X-OTHER.
void RenameLocationOtherToX(VCalendar& cal);

}  // namespace kvr::vcalendar
