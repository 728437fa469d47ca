// Fuzzes the vCard 2.1 -> 3.0 conversion and the reading of its output.
// Besides "no crash, no sanitizer report": the conversion ends with the
// escape-character failure only when the input holds all of % ^ # @, and
// no output line but the first starts with a space (folds are joined).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logger/logger.h"
#include "vcard/decoder.h"
#include "vcard/encoder.h"
#include "vcard/version_convertor.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool HasAllEscapeCandidates(std::string_view s) {
  for (char c : {'%', '^', '#', '@'}) {
    if (s.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // DecodeBadQP's failure is logged; keep it out of the working directory.
  kvr::logger::Initialize("/tmp/kvr-fuzz-convert-log", false);
  kvr::logger::SetBackgroundRun(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvr::vcard;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string out;
  try {
    out = ConvertV2ToV3(input);
  } catch (const kvr::logger::Failure&) {
    Check(HasAllEscapeCandidates(input));
    return 0;
  }
  // Folds are joined: no output line but the first starts with a space.
  Check(out.find("\r\n ") == std::string::npos);

  Decoder d(out);
  if (kvr::Result<Card> card = d.Decode()) (void)EncodeToString(*card);
  return 0;
}
