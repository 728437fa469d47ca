// A calendar item (iCalendar text) held as an ordered list of content lines,
// each a tag, its parameters and a value, all as written: no unescaping, no
// components, no time zones. Converters find and repair a few properties and
// write the text back with every other line as it came.
//
// All comparisons of tags, values and names are exact and case-sensitive.
// Lines are shared objects: one Field may stand in Lines more than once.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kvr::vcalendar {

struct Param {
  std::string name;
  // As written, with its surrounding double quotes when it was quoted.
  std::string value;
  friend bool operator==(const Param&, const Param&) = default;
};

// One content line.
struct Field {
  std::string tag;
  std::string value;
  std::vector<Param> params;

  // The first parameter named `param_name`, or null. The pointer refers into
  // Params and stays valid until Params changes.
  Param* GetParam(std::string_view param_name);
  const Param* GetParam(std::string_view param_name) const;
  // Appends the parameter unless the line already has one of that name (the
  // existing value then remains).
  void SetParam(std::string_view param_name, std::string_view new_param_value);
  // Removes the first parameter of that name.
  void DeleteParam(std::string_view param_name);

  friend bool operator==(const Field&, const Field&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Field& f);
};

using FieldPtr = std::shared_ptr<Field>;

struct VCalendar {
  std::vector<FieldPtr> lines;

  // The EncodeLine texts of all lines joined with CRLF (none after the last).
  std::string String() const;
  // Index of the first line with `tag` and, when `value` is not empty, that
  // value; -1 when there is none.
  int TagExists(std::string_view tag, std::string_view value) const;
  // Inserts a new line directly after index `position`; nothing when
  // `position` is negative.
  void AddTag(std::string_view tag, std::string_view value, std::vector<Param> params, int position);
  // Inserts METHOD after BEGIN:VCALENDAR unless a METHOD line exists; the
  // method is the quoted method parameter of `content_type_string`, else
  // PUBLISH.
  void DetectTagMethod(std::string_view content_type_string);
  // Inserts a UID with a new random UUID after the first BEGIN:VTODO unless
  // any line has the tag UID. Fails (the UUID source's error, "Failed to
  // read random bytes for a UUID"), changing nothing, when no UUID can be
  // made: without a random source an identifier could clash.
  [[nodiscard]] Result<void> DetectTagUID();
};

// Reads a calendar text; never fails. The text, trimmed of CR, LF, tab and
// space at both ends, is split into physical lines at every CR LF (a lone CR
// or LF stays inside its line). A physical line that starts with a space or
// a tab continues the one before it: the CR LF and that one blank are
// removed, every other byte on both sides of the fold stays. Each logical
// line is trimmed of spaces, CRs and LFs at both ends (tabs stay) and parsed
// with ParseLine. A line that cannot be parsed is logged
// ("Unparseable ..." and "Failed to parse line: %s" at error level) and
// left out.
VCalendar NewVCalendar(std::string_view str);

// Parses one unfolded content line. On failure the error (already logged at
// error level) is "Unparseable %s\n" or "Unparseable params/value in %s\n".
Result<FieldPtr> ParseLine(std::string_view line);

// Tag, ";" Name "=" Value for each parameter, ":" Value. Nothing is quoted,
// escaped or folded.
std::string EncodeLine(const Field& line);
void AppendEncodedLine(std::string& out, const Field& line);

struct RRulePart {
  std::string name;
  std::string value;
  friend bool operator==(const RRulePart&, const RRulePart&) = default;
};

class RRulePartList : public std::vector<RRulePart> {
 public:
  using std::vector<RRulePart>::vector;
  // The value of the first part of that name, or "".
  std::string GetRulePart(std::string_view rule_part_name) const;
  // Sets every part of that name to the value, or appends a new part.
  void SetRulePart(std::string_view rp_name, std::string_view newrp_value);
  // "NAME=VALUE" of every part with a non-empty name, joined with ";".
  std::string JoinParamValue() const;
};

// Splits a recurrence rule at ";" and each piece at "="; only pieces with
// exactly one "=" become parts.
RRulePartList SplitParamValue(std::string_view str);

}  // namespace kvr::vcalendar
