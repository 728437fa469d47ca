// DecodeResponse: from the bytes of a fetched item to a Message.
#include "mime/decode.h"

#include <cstring>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/printf.h>

#include "logger/logger.h"
#include "mime/mime.h"
#include "mime/multipart.h"

namespace kvr::mime {
namespace {

constexpr char kMissingEndBoundary[] = "UID: %d is missing the correct end MIME boundary";
constexpr char kZeroLength[] = "Invalid message body (zero length)";
constexpr char kNoHeaders[] = "Invalid message - no headers.";
constexpr char kInvalidUID[] = "Invalid UID";
constexpr char kContentTypeFailed[] = "Failed to parse the content type: %s";
constexpr char kMimePartsFailed[] = "Error parsing the MIME parts: %s, %s, %s";
constexpr char kMimePartFailed[] = "Failed to read mime part %s. Current respMessage: %s. Error: %s";

class LoggerLog : public DecodeLog {
 public:
  void Trace(std::string_view line) override { logger::Write(logger::Level::kTrace, line); }
  void Error(std::string_view line) override { logger::Write(logger::Level::kError, line); }
};

bool Contains(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  return memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

// The closing delimiter is normally among the last bytes: look there first
// so that a large item is not scanned twice.
bool ContainsClosing(std::string_view data, std::string_view closing) {
  constexpr std::size_t kTail = 4096;
  std::size_t tail = kTail + closing.size();
  if (data.size() > tail && Contains(data.substr(data.size() - tail), closing)) return true;
  return Contains(data, closing);
}

std::string Render(const Message& m) {
  std::ostringstream os;
  os << m;
  return os.str();
}

// A part shows its header and the size of what was read of its content.
std::string RenderPart(const Message& part) {
  std::ostringstream os;
  os << "{Header: " << part.header << ", Body: " << part.body.size() << " bytes}";
  return os.str();
}

Decoded Failure(Decoded out, std::string text) {
  out.message.hash.clear();
  out.error = Error{std::move(text)};
  return out;
}

}  // namespace

Decoded DecodeResponse(std::string_view body, std::uint32_t uid) {
  LoggerLog log;
  return DecodeResponse(body, uid, log);
}

Decoded DecodeResponse(std::string_view body, std::uint32_t uid, DecodeLog& log) {
  Decoded out;
  Message& m = out.message;

  // Parsed once: the repair below only appends to the end, so the header and
  // its Content-Type are the same before and after it.
  Result<ParsedHeader> header = ReadHeader(body);
  Result<MediaType> media = header ? ParseMediaType(header->header.Get("Content-Type"))
                                   : Result<MediaType>(std::unexpected(header.error()));

  // A multipart item without its closing delimiter gets one appended, right
  // after the last byte.
  std::string repaired;
  std::string_view data = body;
  if (media && media->type.starts_with("multipart/")) {
    std::string closing = "--" + media->Param("boundary") + "--\r\n";
    if (!ContainsClosing(body, closing)) {
      log.Trace(fmt::sprintf(kMissingEndBoundary, uid));
      repaired.reserve(body.size() + closing.size());
      repaired.append(body).append(closing);
      data = repaired;
    }
  }

  m.uid = uid;
  if (data.empty()) return Failure(std::move(out), kZeroLength);
  if (!header) return Failure(std::move(out), header.error().message);
  if (header->header.empty()) return Failure(std::move(out), kNoHeaders);

  m.header = std::move(header->header);
  if (auto date = ParseDate(m.header.Get("Date"))) m.date = *date;
  if (m.uid == 0) return Failure(std::move(out), kInvalidUID);

  if (!media) {
    log.Error(fmt::sprintf(kContentTypeFailed, media.error().message));
    return Failure(std::move(out), media.error().message);
  }

  std::string_view content = data.substr(header->body_offset);
  if (media->type.starts_with("multipart/")) {
    m.boundary = media->Param("boundary");
    if (auto err = ReadMultipart(content, m.boundary, m.parts)) {
      if (err->kind == MultipartError::Kind::kNextPart) {
        log.Error(fmt::sprintf(kMimePartsFailed, err->error.message, " / ", "EOF"));
      } else {
        log.Error(fmt::sprintf(kMimePartFailed, RenderPart(err->part), Render(m), err->error.message));
      }
      return Failure(std::move(out), err->error.message);
    }
  } else {
    m.body.assign(content);
  }

  auto hash = m.CalculateHash();
  if (!hash) return Failure(std::move(out), hash.error().message);
  m.hash = std::move(*hash);
  return out;
}

}  // namespace kvr::mime
