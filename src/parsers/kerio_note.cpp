// Kerio notes: the text lives in the "TEXT:" property line of the body (with
// its continuation lines), line breaks written as backslash-n. The note is
// rebuilt as a text part and an HTML part for the target.
#include <openssl/rand.h>

#include <array>

#include "logger/logger.h"
#include "parsers/kerio.h"
#include "tools/tools.h"

namespace kvr::parsers {

namespace {

constexpr std::string_view kLogOriginal =
    "[%s] ------------- NOTE / ORIGINAL MESSAGE ----------- UID: %d \r\n%s";

// 30 random bytes as 60 lower-case hex digits.
std::string NoteBoundary() {
  std::array<unsigned char, 30> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    logger::Panic("Failed to read random bytes for a boundary");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(60);
  for (unsigned char b : random) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Message NotePart(std::string_view contentType, std::string_view text) {
  Message part;
  part.Header.Add("Content-Type", std::string(contentType));
  part.Header.Add("Content-Transfer-Encoding", "quoted-printable");
  part.Header.Add("Content-Disposition", "inline");
  part.Body = tools::AsQuotedPrintable(text);
  return part;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (size_t pos; (pos = s.find(from, start)) != std::string::npos; start = pos + from.size()) {
    out.append(s, start, pos - start);
    out.append(to);
  }
  if (start == 0) return;
  out.append(s, start, std::string::npos);
  s = std::move(out);
}

// The "TEXT:" line of the body and the lines that continue it (each begins
// with a space; all its leading spaces go and the rest is appended directly).
std::string NoteText(std::string_view body) {
  std::string text;
  bool inText = false;
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find("\r\n", start);
    std::string_view line =
        body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (inText) {
      if (!line.starts_with(' ')) break;
      size_t spaces = line.find_first_not_of(' ');
      line.remove_prefix(spaces == std::string_view::npos ? line.size() : spaces);
      text.append(line);
    } else if (line.starts_with("TEXT:")) {
      text.assign(line.substr(5));
      inText = true;
    }
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  return text;
}

}  // namespace

Decoded Kerio::ParseNote(const FetchedItem& item) const {
  Decoded decoded = DecodeResponse(item.body, item.uid);
  Message& source = decoded.message;
  Decoded out;
  // On a decoding failure only the UID is handed back, for the caller's
  // report of the skipped item.
  out.message.UID = source.UID;
  if (decoded.error) {
    out.error = std::move(decoded.error);
    return out;
  }
  out.message.Hash = source.Hash;
  out.message.Date = source.Date;
  if (logger::TraceEnabled()) logger::Trace(kLogOriginal, Username, source.UID, source.GetMessage());

  HeaderMap header = std::move(source.Header);
  header.Add("X-Uniform-Type-Identifier", "com.apple.mail-note");
  header.Add("X-MAPI-Message-Class", "IPM.StickyNote");
  header.Add("MIME-Version", "1.0");
  header.Del("Content-Type");
  header.Del("Content-Transfer-Encoding");

  std::string text = NoteText(source.Body);
  ReplaceAll(text, "\\n", "\n");
  ReplaceAll(text, "\\t", " ");
  std::string html = text;
  ReplaceAll(html, "\n", "<br />");

  out.message.Boundary = NoteBoundary();
  header.Add("Content-Type", "multipart/alternative; boundary=\"" + out.message.Boundary + "\"");
  out.message.Parts.push_back(NotePart("text/plain; charset=\"utf-8\"", text));
  out.message.Parts.push_back(NotePart("text/html; charset=\"utf-8\"", html));
  out.message.Header = std::move(header);
  return out;
}

}  // namespace kvr::parsers
