/*
 * Takes raw messages apart by plain string search and builds large vCard items as text, without a
 * MIME or vCard parser. The functions share no state and return copies, so a result outlives the
 * view it came from. A part that is not there comes back as an empty string or list, not as an
 * error.
 */
#include "support/raw_items.h"

#include <openssl/evp.h>

#include <sstream>

namespace kvr::testserver {

std::string BodyOf(std::string_view raw) {
  std::size_t p = raw.find("\r\n\r\n");
  return p == std::string_view::npos ? std::string() : std::string(raw.substr(p + 4));
}

std::string Md5Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned k = 0; k < len; ++k) {
    // High half first: the byte 0x3a gives '3' (0x3a >> 4) and then 'a' (0x3a & 15).
    out += hex[digest[k] >> 4];
    out += hex[digest[k] & 15];
  }
  return out;
}

std::string SourceRef(std::string_view raw) {
  const std::string key = "\r\nX-Zykmigrator-Sourceref: ";
  // The key starts with CRLF so that it matches only at the start of a line; the CRLF put in front
  // lets it match on the very first line too.
  std::string padded = "\r\n" + std::string(raw);
  std::size_t p = padded.find(key);
  // A match behind the first empty line belongs to the body and does not count. Without an empty
  // line the second find gives npos, and the whole text is taken as headers.
  if (p == std::string::npos || p > padded.find("\r\n\r\n")) return "";
  p += key.size();
  return padded.substr(p, padded.find("\r\n", p) - p);
}

std::vector<std::string> Lines(const std::string& text, std::string_view needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

std::string LargeContact(std::size_t size, std::string_view uid, LargeBulk bulk) {
  std::string card =
      "Subject: Large\r\nDate: Mon, 02 Mar 2026 09:15:00 +0100\r\nContent-Type: text/x-vcard; "
      "charset=\"utf-8\"\r\n\r\nBEGIN:VCARD\r\nVERSION:3.0\r\nN:Large;Lara;;;\r\nFN:Lara Large\r\nUID:" +
      std::string(uid) + "\r\n";
  card.reserve(size + 64);
  // The text the bulk property repeats after its name: a line of a note
  // ends in an escaped line break; a picture is Base64 of whole groups.
  std::string_view name;
  std::string_view text;
  switch (bulk) {
    case LargeBulk::kFoldedText:
      name = "X-BLOB:";
      text = "Q";
      break;
    case LargeBulk::kNote:
      name = "NOTE:";
      text = "Call back about the offsite\\, bring the minutes\\N";
      break;
    case LargeBulk::kPhoto:
      name = "PHOTO;ENCODING=b;TYPE=JPEG:";
      text = "/9j/4AAQSkZJRgABAQEAYABgAAD/2wBDAAYEBQYFBAYGBQYHBwYIChAKCgkJChQODwwQ";
      break;
  }
  card += name;
  std::size_t line = name.size();
  // The size is checked before each octet. With size 1000 the loop stops at 1000 to 1003 bytes, as
  // a fold may come with the last octet, and the 13 bytes of the ending make 1013 to 1016.
  for (std::size_t k = 0; card.size() < size; k = (k + 1) % text.size()) {
    if (line == 75) {
      card += "\r\n ";
      // The space that marks the fold is the first octet of the new line, so 74 octets of text
      // follow it.
      line = 1;
    }
    card += text[k];
    ++line;
  }
  card += "\r\nEND:VCARD\r\n";
  return card;
}

}  // namespace kvr::testserver
