// Kerio events and tasks. The calendar is read from the first text/calendar
// part of a multipart item or from the body, repaired, and written back into
// the same place; headers and every other part stay byte for byte.
#include "logger/logger.h"
#include "parsers/kerio.h"
#include "parsers/vcard_steps.h"
#include "tools/tools.h"
#include "vcalendar/repairs.h"
#include "vcalendar/vcalendar.h"

namespace kvr::parsers {

namespace {

constexpr std::string_view kLogEventOriginal =
    "[%s] ------------- EVENT / ORIGINAL MESSAGE ----------- UID: %d \r\n%s";
constexpr std::string_view kLogPartsLength = "Parts lenght is %d";
constexpr std::string_view kLogMultipart = "[%s]  UID: %d is multipart \r\n%s";
constexpr std::string_view kLogCalendarPart = "[%s] ------------- VCALENDAR PART ----------- UID: %d \r\n%s";
constexpr std::string_view kLogQpPart =
    "[%s] ------------- VCALENDAR PART QP ENCODED ----------- UID: %d \r\n%s";
constexpr std::string_view kLogQpError =
    "[%s] Unable to decode QP though the part header says it's encoded. UID: %d \r\n%s";
constexpr std::string_view kLogAfter = "[%s] ------------- MESSAGE AFTER PARSING ----------- UID: %d \r\n%s";
constexpr std::string_view kLogTaskOriginal =
    "[%s] ------------- TASK / ORIGINAL MESSAGE ----------- UID: %d \r\n%s";

constexpr std::string_view kNoCalendarPart = "No text/calendar MIME parts found in multipart message";
constexpr std::string_view kQpError = "Unable to decode QP though the part header says it's encoded. ";
constexpr std::string_view kInvalidCalendar = "Invalid VCalendar string";

// The content types of the parts, for the multipart trace line.
std::string PartTypes(const mime::Message& m) {
  std::string out;
  for (const mime::Message& part : m.parts) {
    out += "Content-Type: " + part.header.Get("Content-Type") + "\r\n";
  }
  return out;
}

}  // namespace

mime::Decoded Kerio::ParseEvent(const FetchedItem& item) const {
  mime::Decoded decoded = Open(item, FailureShape::kAsDecoded, {kLogEventOriginal});
  if (decoded.error) return decoded;
  mime::Message& message = decoded.message;
  logger::Trace(kLogPartsLength, message.parts.size());

  mime::Message* calendar_part = &message;
  if (message.IsMultipart()) {
    if (logger::TraceEnabled()) logger::Trace(kLogMultipart, shown, message.uid, PartTypes(message));
    int index = GetVCalendarBodyIndex(message.parts);
    if (index < 0) {
      decoded.error = Error{std::string(kNoCalendarPart)};
      return decoded;
    }
    calendar_part = &message.parts[index];
    logger::Trace(kLogCalendarPart, shown, message.uid, calendar_part->body);
  }

  // A quoted-printable part of a multipart item was decoded (and lost this
  // header) in DecodeResponse; only a single-part item gets here encoded.
  const bool encoded = calendar_part->header.Get("Content-Transfer-Encoding") == "quoted-printable";
  std::string text;
  if (encoded) {
    logger::Trace(kLogQpPart, shown, message.uid, calendar_part->body);
    auto plain = tools::DecodeQuotedPrintable(calendar_part->body);
    if (!plain) {
      logger::Error(kLogQpError, shown, message.uid, calendar_part->body);
      decoded.error = Error{std::string(kQpError)};
      return decoded;
    }
    text = std::move(*plain);
  }

  vcalendar::VCalendar cal = vcalendar::NewVCalendar(encoded ? text : calendar_part->body);
  cal.DetectTagMethod(calendar_part->header.Get("Content-Type"));
  if (cal.lines.empty()) {
    decoded.error = Error{std::string(kInvalidCalendar)};
    return decoded;
  }
  vcalendar::RepairZonesAndAlarms(cal);
  vcalendar::RepairEvents(cal, username);
  vcalendar::RepairMonthlyRules(cal);
  vcalendar::EscapeUrlSeparators(cal);
  vcalendar::RenameFilenameToX(cal);
  vcalendar::RenameTitleToX(cal);
  vcalendar::RenameLocationOtherToX(cal);

  calendar_part->body = encoded ? tools::AsQuotedPrintable(cal.String()) : cal.String();
  if (logger::TraceEnabled()) logger::Trace(kLogAfter, shown, message.uid, message.GetMessage());
  return decoded;
}

mime::Decoded Kerio::ParseTask(const FetchedItem& item) const {
  mime::Decoded decoded = Open(item, FailureShape::kAsDecoded, {kLogTaskOriginal});
  if (decoded.error) return decoded;
  mime::Message& message = decoded.message;
  // Tasks get no repairs, and an empty calendar is no error here.
  vcalendar::VCalendar cal = vcalendar::NewVCalendar(message.body);
  if (auto uid = cal.DetectTagUID(); !uid) {
    decoded.error = uid.error();
    return decoded;
  }
  cal.DetectTagMethod(message.header.Get("Content-Type"));
  message.body = cal.String();
  return decoded;
}

}  // namespace kvr::parsers
