// Fuzzes the vCard 2.1 -> 3.0 conversion and the reading of its output.
// Besides "no crash, no sanitizer report": the conversion ends with the
// escape-character failure only when the input holds all of % ^ # @, and
// an output line starts with a space only when it holds no property (folds
// are joined into the line they continue).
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
  // Folds are joined into their line, so a line that starts with a space is
  // one that had no property to convert: an empty line continued, passed on
  // as it is (it has no ":").
  for (size_t start = 0;;) {
    size_t end = out.find("\r\n", start);
    std::string_view line = std::string_view(out).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.front() == ' ') Check(line.find(':') == std::string_view::npos);
    if (end == std::string::npos) break;
    start = end + 2;
  }

  Decoder d(out);
  if (kvr::Result<Card> card = d.Decode()) (void)EncodeToString(*card);
  return 0;
}
