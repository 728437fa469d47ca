// Absolute alarm times (TRIGGER;VALUE=DATE-TIME) rewritten as offsets from
// the start, or the end, of the event or task the alarm belongs to, for
// targets that only take relative alarms.
#pragma once

#include <string_view>

#include "vcalendar/vcalendar.h"

namespace kvr::vcalendar {

// The offset given to an alarm whose time cannot be related to its event: 15
// hours before it.
inline constexpr std::string_view kFallbackTrigger = "-PT15H";

// Every TRIGGER line whose VALUE parameter is exactly DATE-TIME gets a
// relative value and loses that parameter; its other parameters stay.
//
// The value is the alarm time minus the time the alarm is related to, as a
// dur-value (FormatDuration): "-PT30M" for an alarm half an hour before.
// The alarm must stand in a VALARM directly inside a VEVENT or VTODO; the
// time it is related to is that component's DTSTART, or with RELATED=END
// the VEVENT's DTEND or the VTODO's DUE, else DTSTART plus DURATION. A VTODO
// that has no DTSTART but a DUE relates an alarm without RELATED to the DUE
// and the line gains RELATED=END. The lines may stand anywhere in the
// component, before or after the VALARM.
//
// The two times are compared when both are UTC, both floating, or both in
// the time zone of one TZID; a date (VALUE=DATE) counts as midnight and is
// compared only with a floating alarm time. A UTC time and a zoned time, or
// times of two zones, are compared in UTC when the calendar's VTIMEZONE of
// each zone gives its offset at that time (ZoneOffsetAt). In every other case
// (unreadable values, a missing time, floating against UTC or zoned) the
// value is kFallbackTrigger.
//
// Never fails and logs nothing. A line that occurs more than once in Lines
// is rewritten once.
void RelateAbsoluteTriggers(VCalendar& cal);

}  // namespace kvr::vcalendar
