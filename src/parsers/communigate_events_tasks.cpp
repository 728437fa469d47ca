// CommuniGate Pro events and tasks: the calendar is the top-level body, read
// without transfer decoding. Events get the time-zone, organizer and monthly
// rule repairs; tasks are converted as Kerio's are.
#include "parsers/communigate.h"
#include "parsers/kerio.h"
#include "vcalendar/repairs.h"
#include "vcalendar/vcalendar.h"

namespace kvr::parsers {

namespace {

constexpr std::string_view kLogEventOriginal =
    "\r\n\r\n[%s] --------------- EVENT ORIGINAL BODY: -------------------\r\n\r\n%s";
constexpr std::string_view kInvalidCalendar = "Invalid VCalendar string";

}  // namespace

mime::Decoded Communigate::ParseEvent(const FetchedItem& item) const {
  mime::Decoded decoded = Open(item, FailureShape::kAsDecoded, {kLogEventOriginal, false});
  if (decoded.error) return decoded;
  mime::Message& message = decoded.message;

  vcalendar::VCalendar cal = vcalendar::NewVCalendar(message.body);
  cal.DetectTagMethod(message.header.Get("Content-Type"));
  if (cal.lines.empty()) {
    decoded.error = Error{std::string(kInvalidCalendar)};
    return decoded;
  }
  vcalendar::RepairZonesAndAlarms(cal);
  vcalendar::RepairEvents(cal, username);
  vcalendar::RepairMonthlyRules(cal);
  message.body = cal.String();
  return decoded;
}

mime::Decoded Communigate::ParseTask(const FetchedItem& item) const {
  // The task conversion is the same for both source kinds.
  return Kerio(username).ParseTask(item);
}

}  // namespace kvr::parsers
