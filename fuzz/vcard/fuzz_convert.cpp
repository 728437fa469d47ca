// Fuzzes the vCard 2.1 -> 3.0 conversion and the reading of its output.
// Besides "no crash, no sanitizer report": the conversion fails only with
// the escape-character error, and only when the input holds every printable
// character that can stand for "=", and an output line starts with a space
// only when it holds no property (folds are joined into the line they
// continue).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logger/logger.h"
#include "vcard/decoder.h"
#include "vcard/encoder.h"
#include "vcard/version_converter.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Every printable character but "=" and the upper-case hex digits.
bool HasAllEscapeCandidates(std::string_view s) {
  for (char c = '!'; c <= '~'; ++c) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    if (c != '=' && !hex && s.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Nothing here should log; if something does, keep it out of the working
  // directory.
  kvr::logger::Initialize("/tmp/kvr-fuzz-convert-log", false);
  kvr::logger::SetBackgroundRun(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvr::vcard;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  kvr::Result<std::string> converted = ConvertV2ToV3(input);
  if (!converted) {
    Check(converted.error().message == "Failed to find a suitable escape character");
    Check(HasAllEscapeCandidates(input));
    return 0;
  }
  const std::string& out = *converted;
  // Folds are joined into their line, so a line that starts with a space is
  // one that had no property to convert: an empty line continued, passed on
  // as it is (it has no ":").
  for (size_t start = 0;;) {
    size_t end = out.find("\r\n", start);
    std::string_view line =
        std::string_view(out).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.front() == ' ') Check(line.find(':') == std::string_view::npos);
    if (end == std::string::npos) break;
    start = end + 2;
  }

  Decoder d(out);
  if (kvr::Result<Card> card = d.Decode()) (void)EncodeToString(*card);
  return 0;
}
