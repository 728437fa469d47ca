/*
 * Changes the lines of a parsed calendar in place, one function per construct. Most edit a
 * matching Field where it stands; the event pass instead collects its result in a second list and
 * moves that into the calendar at the end. Recurrence rules take a detour through SplitParamValue
 * and JoinParamValue, so a rule is edited by part name rather than as text. Lines are shared
 * objects, so an edit to a Field shows wherever that Field stands.
 */
#include "vcalendar/kerio.h"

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
  // Blanks after commas go first, or ", " would end up as a slash and two blanks. "Amsterdam,
  // Berlin" becomes "Amsterdam,Berlin" and then "Amsterdam/ Berlin".
  ReplaceAll(s, ", ", ",");
  ReplaceAll(s, ",", "/ ");
}

}  // namespace

void KerioParseTZID(VCalendar& cal) {
  for (const FieldPtr& line : cal.Lines) {
    if (line->Tag == "TZID") FixZoneName(line->Value);
    if (Param* tzid = line->GetParam("TZID")) FixZoneName(tzid->Value);
  }
  // After the zone names: an alarm in a zone is matched to its VTIMEZONE by
  // the rewritten name on both sides.
  RelateAbsoluteTriggers(cal);
}

// Whether an event needs an organizer or a DTSTAMP is known only once all its lines have been
// seen. So nothing of an open event is output until its END, where the block is copied and
// adjusted as a whole.
void KerioParseVEvent(VCalendar& cal, std::string_view username) {
  // One Field serves every event that needs it, so a later edit of the line in one event changes
  // it in the others too.
  auto organizer = std::make_shared<Field>();
  organizer->Tag = "ORGANIZER";
  organizer->Value = "mailto:" + std::string(username);

  std::vector<FieldPtr> outCalendar;
  outCalendar.reserve(cal.Lines.size() + 4);
  int idxBEGINEVENT = -1, idxORGANIZER = -1, idxATTENDEE = -1;
  bool hasDTSTAMP = false, inEvent = false;
  int eventCounter = 0;
  std::vector<FieldPtr> mainDTStampField;

  for (size_t i = 0; i < cal.Lines.size(); ++i) {
    const FieldPtr& line = cal.Lines[i];
    if (line->Tag == "BEGIN" && line->Value == "VEVENT") {
      idxBEGINEVENT = static_cast<int>(i);
      ++eventCounter;
      idxORGANIZER = idxATTENDEE = -1;
      hasDTSTAMP = false;
      inEvent = true;
    } else if (inEvent && line->Tag == "END" && line->Value == "VEVENT") {
      std::vector<FieldPtr> vEventBlock(cal.Lines.begin() + idxBEGINEVENT,
                                        cal.Lines.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      // The indexes serve here only as "seen" flags, with -1 for not seen.
      if (idxORGANIZER != -1 && idxATTENDEE == -1) {
        std::erase_if(vEventBlock, [](const FieldPtr& l) { return l->Tag == "ORGANIZER"; });
      }
      if (idxATTENDEE != -1 && idxORGANIZER == -1) vEventBlock.insert(vEventBlock.begin() + 1, organizer);
      // Position 1 is directly after BEGIN:VEVENT. An event that gets both additions has DTSTAMP
      // before ORGANIZER, because this insertion comes second. If the first event had no DTSTAMP,
      // the range is empty and nothing is added.
      if (eventCounter > 1 && !hasDTSTAMP) {
        vEventBlock.insert(vEventBlock.begin() + 1, mainDTStampField.begin(), mainDTStampField.end());
      }
      outCalendar.insert(outCalendar.end(), vEventBlock.begin(), vEventBlock.end());
      idxBEGINEVENT = -1;
      inEvent = false;
      continue;
    }
    if (inEvent) {
      // Inside an open block (BEGIN:VEVENT included): noted, copied at END.
      if (line->Tag == "DTSTAMP") {
        if (eventCounter == 1) {
          mainDTStampField.push_back(line);
        } else {
          hasDTSTAMP = true;
        }
      }
      if (line->Tag == "ORGANIZER") idxORGANIZER = static_cast<int>(i);
      if (line->Tag == "ATTENDEE") idxATTENDEE = static_cast<int>(i);
      continue;
    }
    outCalendar.push_back(line);
  }
  cal.Lines = std::move(outCalendar);
}

void KerioParseRRULE(VCalendar& cal) {
  for (const FieldPtr& line : cal.Lines) {
    if (line->Tag != "RRULE") continue;
    RRulePartList rule = SplitParamValue(line->Value);
    if (rule.empty() || rule.getRulePart("FREQ") != "MONTHLY") continue;
    // A present but empty INTERVAL counts as missing too, and is then filled where it stands.
    if (rule.getRulePart("INTERVAL").empty()) rule.setRulePart("INTERVAL", "1");
    std::string byday = rule.getRulePart("BYDAY");
    if (!byday.empty()) {
      // The first ordinal, sign included, becomes BYSETPOS.
      re2::StringPiece all(byday.data(), byday.size());
      re2::StringPiece match;
      // Only the whole match is requested. It points into byday, so the text is stripped in a
      // separate copy. "FREQ=MONTHLY;BYDAY=-1FR" leaves as
      // "FREQ=MONTHLY;BYDAY=FR;INTERVAL=1;BYSETPOS=-1", since new parts are appended.
      if (OrdinalRe().Match(all, 0, all.size(), RE2::UNANCHORED, &match, 1)) {
        rule.setRulePart("BYSETPOS", std::string_view(match.data(), match.size()));
      }
      std::string stripped = byday;
      RE2::GlobalReplace(&stripped, OrdinalRe(), "");
      rule.setRulePart("BYDAY", stripped);
    }
    line->Value = rule.JoinParamValue();
  }
}

void KerioEscapeURL(VCalendar& cal) {
  for (const FieldPtr& line : cal.Lines) {
    if (line->Tag != "URL") continue;
    const Param* value = line->GetParam("VALUE");
    if (!value || value->Value != "URI") continue;
    // The replacement reads: first group, one backslash, second group. The character before the
    // separator is part of the match and has to be put back, so "a,b" becomes "a\,b".
    RE2::GlobalReplace(&line->Value, UnescapedSeparatorRe(), "\\1\\\\\\2");
  }
}

void KerioFilenameTagX(VCalendar& cal) {
  for (const FieldPtr& line : cal.Lines) {
    if (line->Tag == "FILENAME") line->Tag = "X-FILENAME";
  }
}

void KerioTitleUppercase(VCalendar& cal) {
  for (const FieldPtr& line : cal.Lines) {
    if (line->Tag == "title") line->Tag = "X-TITLE";
  }
}

void KerioLocationOther(VCalendar& cal) {
  for (const FieldPtr& line : cal.Lines) {
    if (line->Tag != "LOCATION") continue;
    const Param* other = line->GetParam("OTHER");
    if (!other) continue;
    // Copied first, because SetParam may grow the parameter vector that other points into. An
    // X-OTHER already on the line keeps its value, and OTHER is removed all the same.
    std::string value = other->Value;
    line->SetParam("X-OTHER", value);
    line->DeleteParam("OTHER");
  }
}

}  // namespace kvr::vcalendar
