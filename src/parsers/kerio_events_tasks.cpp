// Kerio events and tasks. The calendar is read from the first text/calendar
// part of a multipart item or from the body, repaired, and written back into
// the same place; headers and every other part stay byte for byte.
#include "logger/logger.h"
#include "parsers/kerio.h"
#include "parsers/vcard_steps.h"
#include "tools/tools.h"
#include "vcalendar/kerio.h"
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
  for (const mime::Message& part : m.Parts) {
    out += "Content-Type: " + part.Header.Get("Content-Type") + "\r\n";
  }
  return out;
}

}  // namespace

mime::Decoded Kerio::ParseEvent(const FetchedItem& item) const {
  mime::Decoded decoded = Open(item, FailureShape::kAsDecoded, {kLogEventOriginal});
  if (decoded.error) return decoded;
  mime::Message& message = decoded.message;
  logger::Trace(kLogPartsLength, message.Parts.size());

  mime::Message* calendarPart = &message;
  if (message.IsMultipart()) {
    if (logger::TraceEnabled()) logger::Trace(kLogMultipart, Shown, message.UID, PartTypes(message));
    int index = GetVCalendarBodyIndex(message.Parts);
    if (index < 0) {
      decoded.error = Error{std::string(kNoCalendarPart)};
      return decoded;
    }
    calendarPart = &message.Parts[index];
    logger::Trace(kLogCalendarPart, Shown, message.UID, calendarPart->Body);
  }

  // A quoted-printable part of a multipart item was decoded (and lost this
  // header) in DecodeResponse; only a single-part item gets here encoded.
  const bool encoded = calendarPart->Header.Get("Content-Transfer-Encoding") == "quoted-printable";
  std::string text;
  if (encoded) {
    logger::Trace(kLogQpPart, Shown, message.UID, calendarPart->Body);
    auto plain = tools::DecodeQuotedPrintable(calendarPart->Body);
    if (!plain) {
      logger::Error(kLogQpError, Shown, message.UID, calendarPart->Body);
      decoded.error = Error{std::string(kQpError)};
      return decoded;
    }
    text = std::move(*plain);
  }

  vcalendar::VCalendar cal = vcalendar::NewVCalendar(encoded ? text : calendarPart->Body);
  cal.DetectTagMethod(calendarPart->Header.Get("Content-Type"));
  if (cal.Lines.empty()) {
    decoded.error = Error{std::string(kInvalidCalendar)};
    return decoded;
  }
  vcalendar::KerioParseTZID(cal);
  vcalendar::KerioParseVEvent(cal, Username);
  vcalendar::KerioParseRRULE(cal);
  vcalendar::KerioEscapeURL(cal);
  vcalendar::KerioFilenameTagX(cal);
  vcalendar::KerioTitleUppercase(cal);
  vcalendar::KerioLocationOther(cal);

  calendarPart->Body = encoded ? tools::AsQuotedPrintable(cal.String()) : cal.String();
  if (logger::TraceEnabled()) logger::Trace(kLogAfter, Shown, message.UID, message.GetMessage());
  return decoded;
}

mime::Decoded Kerio::ParseTask(const FetchedItem& item) const {
  mime::Decoded decoded = Open(item, FailureShape::kAsDecoded, {kLogTaskOriginal});
  if (decoded.error) return decoded;
  mime::Message& message = decoded.message;
  // Tasks get no repairs, and an empty calendar is no error here.
  vcalendar::VCalendar cal = vcalendar::NewVCalendar(message.Body);
  if (auto uid = cal.DetectTagUID(); !uid) {
    decoded.error = uid.error();
    return decoded;
  }
  cal.DetectTagMethod(message.Header.Get("Content-Type"));
  message.Body = cal.String();
  return decoded;
}

}  // namespace kvr::parsers
