// Fuzz target for the IMAP response reader: any bytes, fed whole and in
// pieces, must give the same responses (or the same error) and never crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "imap/reader.h"

namespace {

using kvr::imap::ReaderLimits;
using kvr::imap::Response;
using kvr::imap::ResponseReader;

struct Outcome {
  std::vector<Response> responses;
  std::string error;
};

Outcome Drain(ResponseReader& r, Outcome out) {
  while (true) {
    auto n = r.Next();
    if (!n) {
      out.error = n.error().message;
      return out;
    }
    if (!*n) return out;
    out.responses.push_back(std::move(**n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ReaderLimits limits{.max_line = 4096, .max_literal = 1 << 20, .max_depth = 32};
  // The first byte chooses the piece size of the split feed.
  std::size_t piece = 1 + data[0] % 17;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  ResponseReader whole(limits);
  whole.Feed(input);
  Outcome a = Drain(whole, {});

  ResponseReader split(limits);
  Outcome b;
  for (std::size_t i = 0; i < input.size() && b.error.empty(); i += piece) {
    split.Feed(input.substr(i, piece));
    b = Drain(split, std::move(b));
  }
  if (a.responses != b.responses || a.error != b.error) std::abort();

  for (const Response& r : a.responses) {
    // Printing must work on everything the reader accepts.
    (void)r.ToString();
    (void)kvr::imap::ParseFetch(r);
  }
  (void)kvr::imap::ParseValues(input, limits);
  return 0;
}
