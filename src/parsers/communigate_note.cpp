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
  // The match is exact, so a body tag with attributes or in upper case returns the HTML unchanged.
  if (size_t pos = html.find(kBody); pos != std::string::npos) {
    html.insert(pos + kBody.size(), std::string(subject) + "<br><br>");
  }
  return html;
}

std::string HtmlLineBreaks(std::string_view text) {
  std::string out;
  // Each LF grows from one byte to six, so the extra sixteenth covers about one LF per 80 bytes;
  // beyond that the string reallocates.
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

// An HTML note returns early with its own body. Other notes go through SetNoteParts with a plain
// and an HTML text, each taken from the matching alternative part or, failing that, from
// default_text.
mime::Decoded Communigate::ParseNote(const FetchedItem& item) const {
  mime::Decoded decoded = Open(item, FailureShape::kUidOnly, {kLogOriginal, false});
  if (decoded.error) return decoded;
  mime::Message& source = decoded.message;
  mime::Decoded out{KeepIdentity(source), std::nullopt};

  // KeepIdentity has already copied uid, hash and date, so the header can be moved out. Type and
  // subject are copied next because the edits below delete the old Content-Type.
  mime::HeaderMap header = std::move(source.header);
  const std::string content_type = header.Get("Content-Type");
  const std::string subject = header.Get("Subject");
  header.Del("Content-Type");
  header.Del("Content-Transfer-Encoding");
  header.Del("X-MAPI-Message-Class");
  header.Add("X-MAPI-Message-Class", "IPM.StickyNote");
  header.Add("X-Uniform-Type-Identifier", "com.apple.mail-note");

  if (content_type.find("text/html") != std::string::npos) {
    header.Add("Content-Type", "text/html; charset=\"utf-8\"");
    out.message.body = WithTitle(std::move(source.body), subject);
    out.message.header = std::move(header);
    return out;
  }

  const std::string default_text = subject + "\r\n\r\n" + source.body;
  const std::string* plain = nullptr;
  std::string plain_text, html_source;
  bool html_found = false;
  if (content_type.find("multipart/alternative") != std::string::npos) {
    for (const mime::Message& part : source.parts) {
      const std::string part_type = part.header.Get("Content-Type");
      if (part_type.find("text/plain") != std::string::npos) {
        // An empty text/plain part still counts and gives just the title and a blank line; an
        // empty text/html part does not.
        plain_text = subject + "\r\n\r\n" + part.body;
        plain = &plain_text;
      } else if (part_type.find("text/html") != std::string::npos) {
        html_source = WithTitle(part.body, subject);
        // The last text/html part decides: a later empty one clears the flag again.
        html_found = !part.body.empty();
      }
    }
  }

  // SetNoteParts still needs header, so it is moved into the message only after success.
  if (auto made = SetNoteParts(out.message, header, plain ? *plain : default_text,
                               HtmlLineBreaks(html_found ? html_source : default_text));
      !made) {
    out.error = made.error();
    return out;
  }
  out.message.header = std::move(header);
  return out;
}

}  // namespace kvr::parsers
