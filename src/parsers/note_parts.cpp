/*
 * Turns a note's plain and HTML text into the two encoded parts of one message, joined by a random
 * boundary that goes into both the message and the caller's header.
 */
#include "parsers/note_parts.h"

#include <openssl/rand.h>

#include <array>
#include <string>
#include <utility>

#include "common/hex.h"
#include "tools/tools.h"

namespace kvr::parsers {
namespace {

// 30 random bytes as 60 lower-case hex digits.
Result<std::string> NoteBoundary() {
  std::array<unsigned char, 30> random{};
  // RAND_bytes returns 1 only on success; any other result must stop here, or the zero-filled
  // array would become the same boundary for every note.
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return Fail("Failed to read random bytes for a boundary");
  }
  // Two digits per byte give 60 characters, within MIME's limit of 70 for a boundary.
  return common::Hex(random.data(), random.size());
}

mime::Message NotePart(std::string_view content_type, std::string_view text) {
  mime::Message part;
  part.header.Add("Content-Type", std::string(content_type));
  part.header.Add("Content-Transfer-Encoding", "quoted-printable");
  part.header.Add("Content-Disposition", "inline");
  part.body = tools::AsQuotedPrintable(text);
  return part;
}

}  // namespace

Result<void> SetNoteParts(mime::Message& note, mime::HeaderMap& header, std::string_view text,
                          std::string_view html) {
  auto boundary = NoteBoundary();
  if (!boundary) return std::unexpected(boundary.error());
  note.boundary = std::move(*boundary);
  // The field is added, not replaced, so the caller deletes the old Content-Type first, as
  // ParseNote does.
  header.Add("Content-Type", "multipart/alternative; boundary=\"" + note.boundary + "\"");
  // Plain text goes first because readers of multipart/alternative prefer the last part they can
  // show.
  note.parts.push_back(NotePart("text/plain; charset=\"utf-8\"", text));
  note.parts.push_back(NotePart("text/html; charset=\"utf-8\"", html));
  return {};
}

}  // namespace kvr::parsers
