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

  // The card text is read where it stands in the decoded message; a large
  // card is not copied before it is parsed.
  std::string* card_source = &decoded.message.body;
  for (mime::Message& part : decoded.message.parts) {
    if (part.header.Get("Content-Type").starts_with("text/x-vgroup")) {
      card_source = &part.body;
      break;
    }
  }
  std::string_view card_view = *card_source;
  const bool group = common::Trim(card_view, "\r\n ").starts_with("BEGIN:VGROUP");
  std::vector<std::string> members;
  std::string group_text;
  if (group) {
    ExtractedGroup extracted = communigate::ExtractGroups(card_view);
    members = std::move(extracted.emails);
    group_text = std::move(extracted.body);
    card_view = group_text;
  }

  auto card = DecodeVCard(card_view);
  if (!card) return mime::Decoded{std::move(decoded.message), card.error()};
  // The card model holds what the text held: the text goes before the card
  // is rewritten, so that a large card is not held three times.
  card_view = {};
  std::string().swap(group_text);
  std::string().swap(*card_source);
  std::string picture =
      ApplyContactRules(*card, ContactSource::kCommunigate, shown, std::chrono::system_clock::now());
  auto written = EncodeVCard(*card);
  if (!written) {
    logger::Info(kLogFormatError, shown, written.error().message);
    return mime::Decoded{std::move(decoded.message), Error{std::string(kFormatError)}};
  }
  std::string card_text = std::move(*written);
  if (group) card_text = communigate::AppendContactGroup(card_text, GroupName(*card), members);

  const std::string subject = source.header.Get("Subject");
  if (picture.empty()) {
    CardHeader(out.header, subject);
    out.body = std::move(card_text);
  } else {
    auto boundary = mime::GenerateBoundary();
    if (!boundary) return mime::Decoded{std::move(decoded.message), boundary.error()};
    out.boundary = std::move(*boundary);
    out.header.Add("Content-Type", "multipart/mixed; boundary=\"" + out.boundary + "\"");
    mime::Message& vcard_part = out.parts.emplace_back();
    CardHeader(vcard_part.header, subject);
    vcard_part.body = std::move(card_text);
    mime::Message& picture_part = out.parts.emplace_back();
    picture_part.header.Add("Content-Type", "application/octet-stream; name=" + std::string(kPictureName));
    picture_part.header.Add("Content-Disposition", "attachment; filename=" + std::string(kPictureName));
    picture_part.header.Add("Content-Transfer-Encoding", "base64");
    picture_part.body = std::move(picture);
  }
  out.header.Add("MIME-Version", "1.0");
  return mime::Decoded{std::move(out), std::nullopt};
}

}  // namespace kvr::parsers
