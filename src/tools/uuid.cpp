// Random (version 4) UUIDs for identifiers inserted into calendar items.
#include <openssl/rand.h>

#include <array>
#include <string>

#include "common/hex.h"
#include "tools/tools.h"

namespace kvr::tools {

Result<std::string> GetUUID() {
  std::array<unsigned char, 16> b{};
  // RAND_bytes only fails when the system cannot seed it; a predictable
  // identifier would be worse than no identifier.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return Fail("Failed to read random bytes for a UUID");
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    common::AppendHex(out, b[i]);
  }
  return out;
}

}  // namespace kvr::tools
