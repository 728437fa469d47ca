/*
 * Works on an already parsed calendar and fixes properties by exact tag and parameter name,
 * leaving lines that match nothing as they are. The passes share no state beyond the calendar
 * itself, and their two regular expressions are built on first use and then reused. RepairEvents
 * is the one that rebuilds the line list, since it adds and removes lines; the renaming, URL and
 * rule passes only rewrite the Fields they find.
 */
#include "vcalendar/repairs.h"

#include <re2/re2.h>

#include <vector>

#include "tools/tools.h"
#include "vcalendar/alarm_trigger.h"
#include "vcalendar/byte_regex.h"

namespace kvr::vcalendar {

namespace {

using tools::ReplaceAll;

// An optional sign and digits: the ordinal inside a BYDAY value (2MO, -1FR).
const RE2& OrdinalRe() {
  static const RE2 re("(\\-|\\+){0,1}[0-9]+", ByteRegexOptions());
  return re;
}

// A separator after any character but a backslash.
const RE2& UnescapedSeparatorRe() {
  static const RE2 re("([^\\\\])([,;])", ByteRegexOptions());
  return re;
}

// Kerio writes zone names such as "(UTC+01:00) Amsterdam, Berlin, Bern";
// the commas make the name unusable as a TZID.
void FixZoneName(std::string& s) {
  // Two steps let both spellings, with and without a blank after the comma, end in the same form:
  // "Berlin, Bern" and "Berlin,Bern" both give "Berlin/ Bern".
  ReplaceAll(s, ", ", ",");
  ReplaceAll(s, ",", "/ ");
}

}  // namespace

void RepairZonesAndAlarms(VCalendar& cal) {
  for (const FieldPtr& line : cal.lines) {
    if (line->tag == "TZID") FixZoneName(line->value);
    if (Param* tzid = line->GetParam("TZID")) FixZoneName(tzid->value);
  }
  // After the zone names: an alarm in a zone is matched to its VTIMEZONE by
  // the rewritten name on both sides.
  RelateAbsoluteTriggers(cal);
}

void RepairEvents(VCalendar& cal, std::string_view username) {
  // Made once and inserted by pointer, so all events completed with it share this Field.
  auto organizer = std::make_shared<Field>();
  organizer->tag = "ORGANIZER";
  organizer->value = "mailto:" + std::string(username);

  std::vector<FieldPtr> out_calendar;
  // The extra room is only a guess at the lines to be added; the vector grows if more are needed.
  out_calendar.reserve(cal.lines.size() + 4);
  int idx_beginevent = -1, idx_organizer = -1, idx_attendee = -1;
  bool has_dtstamp = false, in_event = false;
  int event_counter = 0;
  std::vector<FieldPtr> main_dt_stamp_field;

  for (size_t i = 0; i < cal.lines.size(); ++i) {
    const FieldPtr& line = cal.lines[i];
    if (line->tag == "BEGIN" && line->value == "VEVENT") {
      idx_beginevent = static_cast<int>(i);
      ++event_counter;
      // Facts about the previous event must not leak into this one. The DTSTAMP lines of the first
      // event are deliberately not reset, because later events borrow them.
      idx_organizer = idx_attendee = -1;
      has_dtstamp = false;
      in_event = true;
    } else if (in_event && line->tag == "END" && line->value == "VEVENT") {
      // The end of the range is exclusive, so the + 1 takes the END:VEVENT line into the block.
      std::vector<FieldPtr> v_event_block(cal.lines.begin() + idx_beginevent,
                                          cal.lines.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      if (idx_organizer != -1 && idx_attendee == -1) {
        std::erase_if(v_event_block, [](const FieldPtr& l) { return l->tag == "ORGANIZER"; });
      }
      // The block still begins with BEGIN:VEVENT, so index 1 is the first place inside the event.
      if (idx_attendee != -1 && idx_organizer == -1)
        v_event_block.insert(v_event_block.begin() + 1, organizer);
      if (event_counter > 1 && !has_dtstamp) {
        v_event_block.insert(v_event_block.begin() + 1, main_dt_stamp_field.begin(),
                             main_dt_stamp_field.end());
      }
      out_calendar.insert(out_calendar.end(), v_event_block.begin(), v_event_block.end());
      idx_beginevent = -1;
      in_event = false;
      continue;
    }
    if (in_event) {
      // Inside an open block (BEGIN:VEVENT included): noted, copied at END.
      if (line->tag == "DTSTAMP") {
        if (event_counter == 1) {
          main_dt_stamp_field.push_back(line);
        } else {
          has_dtstamp = true;
        }
      }
      if (line->tag == "ORGANIZER") idx_organizer = static_cast<int>(i);
      if (line->tag == "ATTENDEE") idx_attendee = static_cast<int>(i);
      continue;
    }
    out_calendar.push_back(line);
  }
  // Replaced only after the loop, which reads cal.lines by index and holds references into it.
  cal.lines = std::move(out_calendar);
}

void RepairMonthlyRules(VCalendar& cal) {
  for (const FieldPtr& line : cal.lines) {
    if (line->tag != "RRULE") continue;
    RRulePartList rule = SplitParamValue(line->value);
    // Other frequencies, and values without a single usable part, keep their text byte for byte;
    // only monthly rules are split and joined again.
    if (rule.empty() || rule.GetRulePart("FREQ") != "MONTHLY") continue;
    if (rule.GetRulePart("INTERVAL").empty()) rule.SetRulePart("INTERVAL", "1");
    std::string byday = rule.GetRulePart("BYDAY");
    if (!byday.empty()) {
      // The first ordinal, sign included, becomes BYSETPOS.
      re2::StringPiece all(byday.data(), byday.size());
      re2::StringPiece match;
      // Without an ordinal, as in "MO,TU", BYSETPOS is not touched and the removal below changes
      // nothing. With "2MO" the rule gets BYSETPOS=2 and BYDAY=MO.
      if (OrdinalRe().Match(all, 0, all.size(), RE2::UNANCHORED, &match, 1)) {
        rule.SetRulePart("BYSETPOS", std::string_view(match.data(), match.size()));
      }
      std::string stripped = byday;
      RE2::GlobalReplace(&stripped, OrdinalRe(), "");
      rule.SetRulePart("BYDAY", stripped);
    }
    line->value = rule.JoinParamValue();
  }
}

void EscapeUrlSeparators(VCalendar& cal) {
  for (const FieldPtr& line : cal.lines) {
    if (line->tag != "URL") continue;
    const Param* value = line->GetParam("VALUE");
    // The comparison covers the value as written, so a quoted "URI" with its quotes does not match
    // and the line stays unescaped.
    if (!value || value->value != "URI") continue;
    RE2::GlobalReplace(&line->value, UnescapedSeparatorRe(), "\\1\\\\\\2");
  }
}

void RenameFilenameToX(VCalendar& cal) {
  for (const FieldPtr& line : cal.lines) {
    if (line->tag == "FILENAME") line->tag = "X-FILENAME";
  }
}

void RenameTitleToX(VCalendar& cal) {
  for (const FieldPtr& line : cal.lines) {
    if (line->tag == "title") line->tag = "X-TITLE";
  }
}

void RenameLocationOtherToX(VCalendar& cal) {
  for (const FieldPtr& line : cal.lines) {
    if (line->tag != "LOCATION") continue;
    const Param* other = line->GetParam("OTHER");
    if (!other) continue;
    // SetParam can reallocate params and leave other dangling, hence the copy. The parameter moves
    // to the end of the list, unless X-OTHER was there before, in which case that one stays.
    std::string value = other->value;
    line->SetParam("X-OTHER", value);
    line->DeleteParam("OTHER");
  }
}

}  // namespace kvr::vcalendar
