// Kerio contacts and distribution lists. The source message is edited in
// place: the card is rewritten, a picture attachment is relabelled (or, for a
// card that holds its picture itself, added), and every other header and
// part stays as it was.
#include <algorithm>
#include <chrono>

#include "logger/logger.h"
#include "mime/mime.h"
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

constexpr size_t kBase64LineLength = 76;

void Replace(mime::HeaderMap& header, std::string_view name, std::string value) {
  header.Del(name);
  header.Add(name, std::move(value));
}

void LabelPicture(mime::HeaderMap& header) {
  header.Add("Content-Type", "application/octet-stream; name=" + std::string(kPictureName));
  header.Add("Content-Disposition", "attachment; filename=" + std::string(kPictureName));
}

// The charset the item declared for its card, "utf-8" when it declared none
// (or one that could not stand in a quoted parameter).
std::string CardCharset(const mime::HeaderMap& header) {
  auto type = mime::ParseMediaType(header.Get("Content-Type"));
  std::string charset = type ? type->Param("charset") : std::string();
  const bool plain = std::all_of(charset.begin(), charset.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`{|}~").find(c) != std::string_view::npos;
  });
  return charset.empty() || !plain ? "utf-8" : charset;
}

// A single-part item becomes multipart/mixed with the card as its first part;
// the header fields that described the card move to that part. Fails, with
// `out` unchanged, when no boundary can be made.
Result<void> MoveCardIntoPart(mime::Message& out, std::string card) {
  auto boundary = mime::GenerateBoundary();
  if (!boundary) return std::unexpected(boundary.error());
  const std::string charset = CardCharset(out.header);
  for (std::string_view name : {"Content-Type", "Content-Transfer-Encoding", "Content-Disposition"}) {
    out.header.Del(name);
  }
  out.boundary = std::move(*boundary);
  out.header.Add("Content-Type", "multipart/mixed; boundary=\"" + out.boundary + "\"");
  mime::Message& part = out.parts.emplace_back();
  part.header.Add("Content-Type", "text/vcard; charset=\"" + charset + "\"");
  part.header.Add("Content-Transfer-Encoding", "8bit");
  part.header.Add("Content-Disposition", "inline");
  part.body = std::move(card);
  out.body.clear();
  return {};
}

// The picture of an inline PHOTO as an attachment of its own, in lines of
// the length MIME sets for Base64.
void AppendPicture(mime::Message& out, std::string_view base64) {
  mime::Message& part = out.parts.emplace_back();
  LabelPicture(part.header);
  part.header.Add("Content-Transfer-Encoding", "base64");
  part.body.reserve(base64.size() + base64.size() / kBase64LineLength * 2);
  for (size_t i = 0; i < base64.size(); i += kBase64LineLength) {
    if (i) part.body += "\r\n";
    part.body.append(base64.substr(i, kBase64LineLength));
  }
}

}  // namespace

mime::Decoded Kerio::ParseContact(const FetchedItem& item) const {
  mime::Decoded decoded = Open(item, FailureShape::kUidOnly, {kLogOriginal});
  if (decoded.error) return decoded;
  const mime::Message& source = decoded.message;

  // The card text is read where it stands in the decoded message; a large
  // card is not copied before it is parsed.
  std::string_view card_text;
  bool group = false;
  int vcard_part = -1;
  int picture_part = -1;
  if (!source.IsMultipart()) {
    card_text = source.body;
    group = kerio::IsContactGroup(source.header);
  } else {
    vcard_part = GetVCardBodyIndex(source.parts);
    if (vcard_part < 0) {
      logger::Info(kLogNoVCard, shown);
    } else {
      card_text = source.parts[vcard_part].body;
    }
    picture_part = GetVCardImageIndex(source.parts);
  }

  std::vector<std::string> members;
  std::string group_text;
  if (group) {
    ExtractedGroup extracted = kerio::ExtractGroups(card_text);
    members = std::move(extracted.emails);
    group_text = std::move(extracted.body);
    card_text = group_text;
  }

  auto card = DecodeVCard(card_text);
  if (!card) return mime::Decoded{std::move(decoded.message), card.error()};
  // From here on the card model holds what the card text held; the text
  // goes before the card is rewritten, so that a large card is not held
  // three times (text, model, new text).
  card_text = {};
  std::string().swap(group_text);
  if (!source.IsMultipart()) {
    std::string().swap(decoded.message.body);
  } else if (vcard_part >= 0) {
    std::string().swap(decoded.message.parts[vcard_part].body);
  }
  std::string picture =
      ApplyContactRules(*card, ContactSource::kKerio, shown, std::chrono::system_clock::now());
  auto written = EncodeVCard(*card);
  if (!written) {
    logger::Info(kLogFormatError, shown, written.error().message);
    return mime::Decoded{std::move(decoded.message), Error{std::string(kFormatError)}};
  }
  std::string new_card = std::move(*written);
  if (group) new_card = kerio::AppendContactGroup(new_card, card->Value("FN"), members);

  // A card that holds its picture itself, with no picture part beside it:
  // the picture leaves the card (PHOTO is gone) for a part of its own.
  const bool move_picture = !group && picture_part < 0 && !picture.empty();
  mime::Message out = std::move(decoded.message);
  if (out.IsMultipart()) {
    Replace(out.header, "Content-Type", "multipart/mixed; boundary=\"" + out.boundary + "\"");
    if (vcard_part >= 0) {
      mime::Message& part = out.parts[vcard_part];
      Replace(part.header, "Content-Disposition", "inline");
      part.body = std::move(new_card);
    }
  } else if (move_picture) {
    if (auto moved = MoveCardIntoPart(out, std::move(new_card)); !moved) {
      return mime::Decoded{std::move(out), moved.error()};
    }
  } else {
    Replace(out.header, "Content-Disposition", "inline");
    if (group) Replace(out.header, "Content-Type", "text/x-vcard");
    out.body = std::move(new_card);
  }
  out.header.Add("MIME-Version", "1.0");
  if (picture_part >= 0) {
    mime::HeaderMap& header = out.parts[picture_part].header;
    header.Del("Content-Type");
    header.Del("Content-Disposition");
    header.Del("Content-Id");
    LabelPicture(header);
  } else if (move_picture) {
    AppendPicture(out, picture);
  }
  return mime::Decoded{std::move(out), std::nullopt};
}

}  // namespace kvr::parsers
