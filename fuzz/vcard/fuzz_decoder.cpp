// Fuzzes the vCard reader and writer. Besides "no crash, no sanitizer
// report": every card the reader returns is written, and the writer's text
// must read back as exactly one card with no more fields than were written.
// (Not the same fields: the writer quotes nothing, so a parameter value
// holding ";", ":", "," or a leading quote reads back differently.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vcard/decoder.h"
#include "vcard/encoder.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvr::vcard;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Decoder d(input);
  // Bounded: each successful call consumes at least its BEGIN and END lines.
  for (int n = 0; n < 64; ++n) {
    kvr::Result<Card> card = d.Decode();
    if (!card) break;
    std::string out = EncodeToString(*card);
    Decoder again(out);
    kvr::Result<Card> back = again.Decode();
    Check(back.has_value());
    // Every field written is a line of its own: nothing folds into the
    // BEGIN line, so the field count cannot grow.
    size_t written = 0, read = 0;
    for (const auto& [name, fields] : card->Fields()) {
      if (name != "VERSION") written += fields.size();
    }
    if (card->Get("VERSION")) ++written;
    for (const auto& [name, fields] : back->Fields()) read += fields.size();
    Check(read <= written);
    Check(!again.Decode().has_value());
    // The card operations on whatever was read.
    (void)card->Preferred("TEL");
    (void)card->Name();
    (void)card->Addresses();
    (void)card->Categories();
    (void)card->Gender();
    (void)card->Revision();
  }
  return 0;
}
