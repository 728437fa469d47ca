// Kerio contacts and distribution lists. The source message is edited in
// place: the card is rewritten, a picture attachment is relabelled, and
// every other header and part stays as it was.
#include <chrono>

#include "logger/logger.h"
#include "parsers/contact_groups.h"
#include "parsers/kerio.h"
#include "parsers/vcard_steps.h"

namespace kvr::parsers {

namespace {

constexpr std::string_view kLogOriginal =
    "[%s] ------------- CONTACT / ORIGINAL MESSAGE ----------- UID: %d \r\n%s";
constexpr std::string_view kLogNoVCard = "[%s] No VCard Body found.";
constexpr std::string_view kLogFormatError = "\r\n[%s] Expected no error when formatting card %s";
constexpr std::string_view kFormatError = "Expected no error when formatting card";
constexpr std::string_view kPictureName = "\"ContactPicture.jpg\"";

void Replace(mime::HeaderMap& header, std::string_view name, std::string value) {
  header.Del(name);
  header.Add(name, std::move(value));
}

}  // namespace

mime::Decoded Kerio::ParseContact(const FetchedItem& item) const {
  mime::Decoded decoded = Open(item, FailureShape::kUidOnly, {kLogOriginal});
  if (decoded.error) return decoded;
  const mime::Message& source = decoded.message;

  // The card text is read where it stands in the decoded message; a large
  // card is not copied before it is parsed.
  std::string_view cardText;
  bool group = false;
  int vcardPart = -1;
  int picturePart = -1;
  if (!source.IsMultipart()) {
    cardText = source.Body;
    group = kerio::IsContactGroup(source.Header);
  } else {
    vcardPart = GetVCardBodyIndex(source.Parts);
    if (vcardPart < 0) {
      logger::Info(kLogNoVCard, Username);
    } else {
      cardText = source.Parts[vcardPart].Body;
    }
    picturePart = GetVCardImageIndex(source.Parts);
  }

  std::vector<std::string> members;
  std::string groupText;
  if (group) {
    ExtractedGroup extracted = kerio::ExtractGroups(cardText);
    members = std::move(extracted.emails);
    groupText = std::move(extracted.body);
    cardText = groupText;
  }

  auto card = DecodeVCard(cardText);
  if (!card) return mime::Decoded{std::move(decoded.message), card.error()};
  ApplyContactRules(*card, ContactSource::kKerio, Username, std::chrono::system_clock::now());
  auto written = EncodeVCard(*card);
  if (!written) {
    logger::Info(kLogFormatError, Username, written.error().message);
    return mime::Decoded{std::move(decoded.message), Error{std::string(kFormatError)}};
  }
  std::string newCard = std::move(*written);
  if (group) newCard = kerio::AppendContactGroup(newCard, card->Value("FN"), members);

  mime::Message out = std::move(decoded.message);
  if (!out.IsMultipart()) {
    Replace(out.Header, "Content-Disposition", "inline");
    if (group) Replace(out.Header, "Content-Type", "text/x-vcard");
    out.Body = std::move(newCard);
  } else {
    Replace(out.Header, "Content-Type", "multipart/mixed; boundary=\"" + out.Boundary + "\"");
  }
  out.Header.Add("MIME-Version", "1.0");
  if (vcardPart >= 0) {
    mime::Message& part = out.Parts[vcardPart];
    Replace(part.Header, "Content-Disposition", "inline");
    part.Body = std::move(newCard);
  }
  if (picturePart >= 0) {
    mime::HeaderMap& header = out.Parts[picturePart].Header;
    header.Del("Content-Type");
    header.Del("Content-Disposition");
    header.Del("Content-Id");
    header.Add("Content-Type", "application/octet-stream; name=" + std::string(kPictureName));
    header.Add("Content-Disposition", "attachment; filename=" + std::string(kPictureName));
  }
  return mime::Decoded{std::move(out), std::nullopt};
}

}  // namespace kvr::parsers
