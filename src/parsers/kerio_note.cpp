// Kerio notes: the text lives in the "TEXT:" property line of the body (with
// its continuation lines), line breaks written as backslash-n. The note is
// rebuilt as a text part and an HTML part for the target.
#include "common/text.h"
#include "parsers/kerio.h"
#include "parsers/note_parts.h"
#include "tools/tools.h"

namespace kvr::parsers {

namespace {

using tools::ReplaceAll;

constexpr std::string_view kLogOriginal =
    "[%s] ------------- NOTE / ORIGINAL MESSAGE ----------- UID: %d \r\n%s";

// The "TEXT:" line of the body and the lines that continue it (each begins
// with a space; all its leading spaces go and the rest is appended directly).
std::string NoteText(std::string_view body) {
  std::string text;
  bool in_text = false;
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find("\r\n", start);
    std::string_view line =
        body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (in_text) {
      if (!line.starts_with(' ')) break;
      text.append(common::TrimLeft(line, " "));
    } else if (line.starts_with("TEXT:")) {
      text.assign(line.substr(5));
      in_text = true;
    }
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  return text;
}

}  // namespace

mime::Decoded Kerio::ParseNote(const FetchedItem& item) const {
  mime::Decoded decoded = Open(item, FailureShape::kUidOnly, {kLogOriginal});
  if (decoded.error) return decoded;
  mime::Message& source = decoded.message;
  mime::Decoded out{KeepIdentity(source), std::nullopt};

  mime::HeaderMap header = std::move(source.header);
  header.Add("X-Uniform-Type-Identifier", "com.apple.mail-note");
  header.Add("X-MAPI-Message-Class", "IPM.StickyNote");
  header.Add("MIME-Version", "1.0");
  header.Del("Content-Type");
  header.Del("Content-Transfer-Encoding");

  std::string text = NoteText(source.body);
  ReplaceAll(text, "\\n", "\n");
  ReplaceAll(text, "\\t", " ");
  std::string html = text;
  ReplaceAll(html, "\n", "<br />");

  if (auto made = SetNoteParts(out.message, header, text, html); !made) {
    out.error = made.error();
    return out;
  }
  out.message.header = std::move(header);
  return out;
}

}  // namespace kvr::parsers
