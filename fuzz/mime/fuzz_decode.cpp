// Fuzzes DecodeResponse and the serialisation of what it returns. Besides
// "no crash, no sanitizer report" it checks that a decoded item decodes
// again to the same content and hash from its own serialised form, except
// where that form cannot be expected to hold: quoted-printable parts are
// stored decoded (their text may form delimiter lines), and a multipart item
// without parts is written without a closing delimiter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mime/decode.h"
#include "mime/mime.h"

namespace {

struct NullLog : kvr::mime::DecodeLog {
  void Trace(std::string_view) override {}
  void Error(std::string_view) override {}
};

bool ContainsQuotedPrintable(std::string_view s) {
  static constexpr std::string_view kWord = "quoted-printable";
  for (std::size_t i = 0; i + kWord.size() <= s.size(); ++i) {
    std::size_t k = 0;
    while (k < kWord.size() && (s[i + k] | 0x20) == kWord[k]) ++k;
    if (k == kWord.size()) return true;
  }
  return false;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvr::mime;
  if (size == 0) return 0;
  // The first byte picks the UID (0 is refused by the decoder).
  std::uint32_t uid = data[0] & 1;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  NullLog log;
  Decoded d = DecodeResponse(bytes, uid, log);
  if (d.error) {
    Check(d.message.hash.empty());
    Check(d.message.uid == uid);
    return 0;
  }
  Message& m = d.message;
  Check(m.CalculateHash() == m.hash);
  std::string serialised = m.GetMessage();
  std::string literal = m.Get();
  Check(literal.size() >= serialised.size());

  // Decoded as multipart (its boundary parameter may be absent, so empty)
  // but without any part.
  auto media = ParseMediaType(m.header.Get("Content-Type"));
  bool no_parts = media && media->type.starts_with("multipart/") && !m.IsMultipart();
  if (ContainsQuotedPrintable(bytes) || no_parts) return 0;
  Decoded again = DecodeResponse(serialised, uid, log);
  Check(!again.error.has_value());
  Check(again.message.hash == m.hash);
  Check(again.message.parts == m.parts);
  Check(again.message.body == m.body);
  Check(again.message.GetMessage() == serialised);
  return 0;
}
