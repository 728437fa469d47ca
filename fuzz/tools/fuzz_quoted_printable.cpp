// Fuzzes the quoted-printable helpers: the decoder on arbitrary input (its
// partial output on failure must be a prefix of what a lenient reading
// produces, so it is only checked to stay within bounds), the encoder
// against the decoder (round trip with line breaks normalised to CR LF, no
// line longer than 76 characters), and DecodeBadQP.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/tools.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string NormaliseLineBreaks(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r' || in[i] == '\n') {
      if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') ++i;
      out += "\r\n";
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvr::tools;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string partial;
  auto decoded = DecodeQuotedPrintable(in, &partial);
  // Decoding never grows the text.
  Check(decoded ? decoded->size() <= in.size() : partial.size() <= in.size());

  std::string encoded = AsQuotedPrintable(in);
  std::size_t start = 0;
  while (start <= encoded.size()) {
    std::size_t end = encoded.find("\r\n", start);
    if (end == std::string::npos) end = encoded.size();
    Check(end - start <= 76);
    start = end + 2;
  }
  auto back = DecodeQuotedPrintable(encoded);
  Check(back.has_value() && *back == NormaliseLineBreaks(in));

  // Fails only when every character that could stand for "=" occurs in the
  // input; otherwise each input byte gives at most three (a lone LF may come
  // back as CR, backslash, n).
  auto lenient = DecodeBadQP(in, (size & 1) != 0);
  if (!lenient) {
    Check(lenient.error().message == "Failed to find a suitable escape character");
    for (char c = '!'; c <= '~'; ++c) {
      bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
      Check(c == '=' || hex || in.find(c) != std::string_view::npos);
    }
  } else {
    Check(lenient->size() <= 3 * in.size());
  }
  return 0;
}
