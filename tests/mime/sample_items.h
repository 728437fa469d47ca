// Items built in code for tests and benchmarks that need sizes too large to
// keep as files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvr::mime::samples {

// A contact-like multipart/mixed item with a short text part and a base64
// attachment of `attachment_bytes` pseudo-random bytes, 76-character lines,
// CR LF line ends. Deterministic.
inline std::string LargeAttachmentItem(std::size_t attachment_bytes) {
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string item =
      "Date: Tue, 12 Mar 2024 09:15:27 +0100\r\n"
      "From: Ada Lovelace <ada@example.com>\r\n"
      "Subject: Large attachment\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"----=_Part_99_1710231327\"\r\n"
      "\r\n"
      "------=_Part_99_1710231327\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "\r\n"
      "See the attached file.\r\n"
      "------=_Part_99_1710231327\r\n"
      "Content-Type: application/octet-stream; name=\"data.bin\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"data.bin\"\r\n"
      "\r\n";
  std::size_t chars = (attachment_bytes + 2) / 3 * 4;
  item.reserve(item.size() + chars + chars / 76 * 2 + 64);
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (std::size_t i = 0; i < chars; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    item.push_back(kB64[state & 63]);
    if (i % 76 == 75) item.append("\r\n");
  }
  item.append("\r\n------=_Part_99_1710231327--\r\n");
  return item;
}

}  // namespace kvr::mime::samples
