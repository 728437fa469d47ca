#include "vcalendar/alarm_trigger.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vcalendar/date_time.h"
#include "vcalendar/duration.h"
#include "vcalendar/zone_offset.h"

namespace kvr::vcalendar {

namespace {

// A BEGIN ... END block with the lines directly inside it.
struct Component {
  std::string name;
  int parent = -1;
  std::vector<const Field*> lines;  // borrowed from the calendar
  std::vector<int> children;
};

// The calendar's blocks and, for each absolute trigger, the block it stands
// in (-1 outside every block).
struct Outline {
  std::vector<Component> components;
  std::vector<std::pair<Field*, int>> triggers;
};

bool IsAbsoluteTrigger(const Field& line) {
  if (line.tag != "TRIGGER") return false;
  const Param* value = line.GetParam("VALUE");
  return value && value->value == "DATE-TIME";
}

Outline Read(const VCalendar& cal) {
  Outline out;
  std::vector<int> open;
  for (const FieldPtr& line : cal.lines) {
    if (line->tag == "BEGIN") {
      const int parent = open.empty() ? -1 : open.back();
      const int index = static_cast<int>(out.components.size());
      out.components.push_back(Component{line->value, parent, {}, {}});
      if (parent >= 0) out.components[parent].children.push_back(index);
      open.push_back(index);
      continue;
    }
    if (line->tag == "END") {
      // Closes the innermost open block of that name and whatever was left
      // open inside it; an END that closes nothing is passed over.
      for (size_t i = open.size(); i-- > 0;) {
        if (out.components[open[i]].name == line->value) {
          open.resize(i);
          break;
        }
      }
      continue;
    }
    const int at = open.empty() ? -1 : open.back();
    if (at >= 0) out.components[at].lines.push_back(line.get());
    if (IsAbsoluteTrigger(*line)) out.triggers.emplace_back(line.get(), at);
  }
  return out;
}

const Field* First(const Component& c, std::string_view tag) {
  for (const Field* line : c.lines) {
    if (line->tag == tag) return line;
  }
  return nullptr;
}

std::optional<CalendarTime> TimeOf(const Field* line) {
  if (!line) return std::nullopt;
  return ReadPropertyTime(*line);
}

// DTSTART plus DURATION, the end of a component that gives no end time.
std::optional<CalendarTime> StartPlusDuration(const Component& c) {
  std::optional<CalendarTime> start = TimeOf(First(c, "DTSTART"));
  const Field* duration = First(c, "DURATION");
  if (!start || !duration) return std::nullopt;
  std::optional<std::int64_t> length = ParseDuration(duration->value);
  if (!length) return std::nullopt;
  start->seconds += *length;
  return start;
}

class Relater {
 public:
  explicit Relater(const Outline& outline) : outline_(outline) {}

  // The relative value for `trigger` standing in component `at`; sets
  // `relate_to_end` when the line must gain RELATED=END.
  std::optional<std::string> Offset(const Field& trigger, int at, bool& relate_to_end) const {
    if (at < 0 || outline_.components[at].name != "VALARM") return std::nullopt;
    const int owner_index = outline_.components[at].parent;
    if (owner_index < 0) return std::nullopt;
    const Component& owner = outline_.components[owner_index];
    const bool todo = owner.name == "VTODO";
    if (!todo && owner.name != "VEVENT") return std::nullopt;

    const Param* related = trigger.GetParam("RELATED");
    const std::string_view relation = related ? Unquoted(related->value) : "START";
    std::optional<CalendarTime> anchor;
    if (relation == "START") {
      if (const Field* start = First(owner, "DTSTART")) {
        anchor = TimeOf(start);
      } else if (todo && !related) {
        // A task with only a due time: the alarm is put relative to it.
        anchor = TimeOf(First(owner, "DUE"));
        relate_to_end = anchor.has_value();
      }
    } else if (relation == "END") {
      const Field* end = First(owner, todo ? "DUE" : "DTEND");
      anchor = end ? TimeOf(end) : StartPlusDuration(owner);
    }
    std::optional<CalendarTime> alarm = ReadPropertyTime(trigger);
    if (!anchor || !alarm) return std::nullopt;
    std::optional<std::int64_t> difference = Difference(*alarm, *anchor);
    if (!difference) return std::nullopt;
    return FormatDuration(*difference);
  }

 private:
  std::optional<std::int64_t> Difference(const CalendarTime& alarm, const CalendarTime& anchor) const {
    if (alarm.date_only) return std::nullopt;
    if (anchor.date_only) {
      if (alarm.frame != TimeFrame::kFloating) return std::nullopt;
      return alarm.seconds - anchor.seconds;
    }
    if (alarm.frame == anchor.frame && alarm.zone == anchor.zone) return alarm.seconds - anchor.seconds;
    std::optional<std::int64_t> a = Utc(alarm), b = Utc(anchor);
    if (!a || !b) return std::nullopt;
    return *a - *b;
  }

  std::optional<std::int64_t> Utc(const CalendarTime& t) const {
    if (t.frame == TimeFrame::kUtc) return t.seconds;
    if (t.frame != TimeFrame::kZone) return std::nullopt;
    for (const Component& c : outline_.components) {
      if (c.name != "VTIMEZONE") continue;
      const Field* tzid = First(c, "TZID");
      if (!tzid || tzid->value != t.zone) continue;
      std::vector<Observance> observances;
      for (int child : c.children) {
        const Component& o = outline_.components[child];
        if (o.name == "STANDARD" || o.name == "DAYLIGHT") observances.push_back(o.lines);
      }
      std::optional<std::int32_t> offset = ZoneOffsetAt(observances, t.seconds);
      if (!offset) return std::nullopt;
      return t.seconds - *offset;
    }
    return std::nullopt;
  }

  const Outline& outline_;
};

}  // namespace

void RelateAbsoluteTriggers(VCalendar& cal) {
  // Most items have no absolute alarm: they are not outlined at all.
  if (std::none_of(cal.lines.begin(), cal.lines.end(),
                   [](const FieldPtr& l) { return IsAbsoluteTrigger(*l); })) {
    return;
  }
  const Outline outline = Read(cal);
  const Relater relater(outline);
  for (const auto& [line, at] : outline.triggers) {
    // A line object listed twice is already relative the second time.
    if (!IsAbsoluteTrigger(*line)) continue;
    bool relate_to_end = false;
    std::optional<std::string> offset = relater.Offset(*line, at, relate_to_end);
    line->value = offset ? std::move(*offset) : std::string(kFallbackTrigger);
    line->DeleteParam("VALUE");
    if (offset && relate_to_end) line->SetParam("RELATED", "END");
  }
}

}  // namespace kvr::vcalendar
