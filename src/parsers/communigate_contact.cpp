// CommuniGate Pro contacts and groups. A new message is built around the
// rewritten card; a PHOTO moves into a picture attachment of its own.
#include <chrono>

#include "common/text.h"
#include "logger/logger.h"
#include "parsers/communigate.h"
#include "parsers/contact_groups.h"
#include "parsers/vcard_steps.h"

namespace kvr::parsers {

namespace {

constexpr std::string_view kLogOriginal =
    "\r\n\r\n[%s] ---------------- CONTACT ORIGINAL -------------------------- \r\n\r\n%s";
constexpr std::string_view kLogFormatError = "\r\n[%s] Error while formatting card: %s";
constexpr std::string_view kFormatError = "Error while formatting card";
constexpr std::string_view kPictureName = "\"ContactPicture.jpg\"";

// The vCard entity's own header fields.
void CardHeader(mime::HeaderMap& header, const std::string& subject) {
  header.Add("Content-Type", "text/vcard; charset=\"utf-8\"");
  header.Add("Content-Transfer-Encoding", "8bit");
  header.Add("Content-Disposition", "inline");
  if (!subject.empty()) header.Add("Subject", subject);
}

std::string GroupName(const vcard::Card& card) {
  for (std::string_view name : {"N", "FN", "NAME"}) {
    if (std::string value = card.Value(name); !value.empty()) return value;
  }
  return {};
}

}  // namespace

mime::Decoded Communigate::ParseContact(const FetchedItem& item) const {
  mime::Decoded decoded = Open(item, FailureShape::kUidOnly, {kLogOriginal, false});
  if (decoded.error) return decoded;
  const mime::Message& source = decoded.message;
  mime::Message out = KeepIdentity(source);

  const std::string* cardSource = &source.Body;
  for (const mime::Message& part : source.Parts) {
    if (part.Header.Get("Content-Type").starts_with("text/x-vgroup")) {
      cardSource = &part.Body;
      break;
    }
  }
  std::string cardText = *cardSource;
  const bool group = common::Trim(cardText, "\r\n ").starts_with("BEGIN:VGROUP");
  std::vector<std::string> members;
  if (group) {
    ExtractedGroup extracted = communigate::ExtractGroups(cardText);
    members = std::move(extracted.emails);
    cardText = std::move(extracted.body);
  }

  auto card = DecodeVCard(cardText);
  if (!card) return mime::Decoded{std::move(decoded.message), card.error()};
  const std::string picture =
      ApplyContactRules(*card, ContactSource::kCommunigate, Shown, std::chrono::system_clock::now());
  auto written = EncodeVCard(*card);
  if (!written) {
    logger::Info(kLogFormatError, Shown, written.error().message);
    return mime::Decoded{std::move(decoded.message), Error{std::string(kFormatError)}};
  }
  cardText = std::move(*written);
  if (group) cardText = communigate::AppendContactGroup(cardText, GroupName(*card), members);

  const std::string subject = source.Header.Get("Subject");
  if (picture.empty()) {
    CardHeader(out.Header, subject);
    out.Body = std::move(cardText);
  } else {
    auto boundary = mime::GenerateBoundary();
    if (!boundary) return mime::Decoded{std::move(decoded.message), boundary.error()};
    out.Boundary = std::move(*boundary);
    out.Header.Add("Content-Type", "multipart/mixed; boundary=\"" + out.Boundary + "\"");
    mime::Message& vcardPart = out.Parts.emplace_back();
    CardHeader(vcardPart.Header, subject);
    vcardPart.Body = std::move(cardText);
    mime::Message& picturePart = out.Parts.emplace_back();
    picturePart.Header.Add("Content-Type", "application/octet-stream; name=" + std::string(kPictureName));
    picturePart.Header.Add("Content-Disposition", "attachment; filename=" + std::string(kPictureName));
    picturePart.Header.Add("Content-Transfer-Encoding", "base64");
    picturePart.Body = picture;
  }
  out.Header.Add("MIME-Version", "1.0");
  return mime::Decoded{std::move(out), std::nullopt};
}

}  // namespace kvr::parsers
