// The four conversions of the CommuniGate Pro parser on arbitrary stored
// items.
#include "fuzz_converters.h"
#include "parsers/communigate.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kvr::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kvr::parsers::Communigate parser("fuzz@example.com");
  kvr::fuzz::Run(parser, false, data, size);
  return 0;
}
