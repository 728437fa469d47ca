// CommuniGate Pro notes: an ordinary text, HTML or multipart/alternative
// message whose subject is the note's title. HTML notes stay single-part;
// everything else is rebuilt as a text part and an HTML part.
#include "parsers/communigate.h"
#include "parsers/note_parts.h"

namespace kvr::parsers {

namespace {

constexpr std::string_view kLogOriginal =
    "\r\n\r\n[%s] ---------------- NOTE ORIGINAL -------------------------- \r\n\r\n%s";

// The first "<body>" gets the title and two line breaks after it.
std::string WithTitle(std::string html, std::string_view subject) {
  constexpr std::string_view kBody = "<body>";
  if (size_t pos = html.find(kBody); pos != std::string::npos) {
    html.insert(pos + kBody.size(), std::string(subject) + "<br><br>");
  }
  return html;
}

std::string HtmlLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') {
      out += "\r\n<br>";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

mime::Decoded Communigate::ParseNote(const FetchedItem& item) const {
  mime::Decoded decoded = Open(item, FailureShape::kUidOnly, {kLogOriginal, false});
  if (decoded.error) return decoded;
  mime::Message& source = decoded.message;
  mime::Decoded out{KeepIdentity(source), std::nullopt};

  mime::HeaderMap header = std::move(source.Header);
  const std::string contentType = header.Get("Content-Type");
  const std::string subject = header.Get("Subject");
  header.Del("Content-Type");
  header.Del("Content-Transfer-Encoding");
  header.Del("X-MAPI-Message-Class");
  header.Add("X-MAPI-Message-Class", "IPM.StickyNote");
  header.Add("X-Uniform-Type-Identifier", "com.apple.mail-note");

  if (contentType.find("text/html") != std::string::npos) {
    header.Add("Content-Type", "text/html; charset=\"utf-8\"");
    out.message.Body = WithTitle(std::move(source.Body), subject);
    out.message.Header = std::move(header);
    return out;
  }

  const std::string defaultText = subject + "\r\n\r\n" + source.Body;
  const std::string* plain = nullptr;
  std::string plainText, htmlSource;
  bool htmlFound = false;
  if (contentType.find("multipart/alternative") != std::string::npos) {
    for (const mime::Message& part : source.Parts) {
      const std::string partType = part.Header.Get("Content-Type");
      if (partType.find("text/plain") != std::string::npos) {
        plainText = subject + "\r\n\r\n" + part.Body;
        plain = &plainText;
      } else if (partType.find("text/html") != std::string::npos) {
        htmlSource = WithTitle(part.Body, subject);
        htmlFound = !part.Body.empty();
      }
    }
  }

  if (auto made = SetNoteParts(out.message, header, plain ? *plain : defaultText,
                               HtmlLineBreaks(htmlFound ? htmlSource : defaultText));
      !made) {
    out.error = made.error();
    return out;
  }
  out.message.Header = std::move(header);
  return out;
}

}  // namespace kvr::parsers
