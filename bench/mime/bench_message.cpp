// Throughput of the path every fetched item takes: DecodeResponse (which
// hashes the item) followed by GetMessage (the serialisation that APPEND
// sends). MD5 alone over the 5 MB item is measured in the same run as the
// yardstick for the large item.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "mime/decode.h"
#include "platform/allocator.h"
#include "sample_items.h"

namespace {

using namespace kvr::mime;

// The allocator settings kvr makes at start-up, made here before the
// benchmark starts so the large items are measured as the program runs them.
const bool kAllocatorTuned = (kvr::platform::TuneAllocator(), true);

struct NullLog : DecodeLog {
  void Trace(std::string_view) override {}
  void Error(std::string_view) override {}
};

std::string ReadItem(const char* name) {
  std::ifstream in(std::string(KVR_MESSAGES_DIR) + "/" + name, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

// About 5 MB in all: 3.65 MB of data become 4.87 MB of base64 lines.
const std::string& LargeMultipart() {
  static const std::string item = samples::LargeAttachmentItem(3'650'000);
  return item;
}

const std::string& LargeSinglePart() {
  static const std::string item = [] {
    const std::string& multi = LargeMultipart();
    std::string body = multi.substr(multi.find("\r\n\r\n") + 4);
    return "Subject: large\r\nContent-Type: application/octet-stream\r\n\r\n" + body;
  }();
  return item;
}

void RunDecode(benchmark::State& state, const std::string& item) {
  NullLog log;
  for (auto _ : state) {
    Decoded d = DecodeResponse(item, 1234, log);
    if (d.error) {
      state.SkipWithError(d.error->message.c_str());
      return;
    }
    std::string out = d.message.GetMessage();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * item.size()));
  state.counters["item_bytes"] = static_cast<double>(item.size());
}

void BmDecode1KbEvent(benchmark::State& state) {
  static const std::string item = ReadItem("event.eml");
  RunDecode(state, item);
}
BENCHMARK(BmDecode1KbEvent);

void BmDecode40KbMultipartContact(benchmark::State& state) {
  static const std::string item = ReadItem("contact-photo.eml");
  RunDecode(state, item);
}
BENCHMARK(BmDecode40KbMultipartContact);

void BmDecode5MbMultipart(benchmark::State& state) { RunDecode(state, LargeMultipart()); }
BENCHMARK(BmDecode5MbMultipart)->Unit(benchmark::kMillisecond);

void BmDecode5MbSinglePart(benchmark::State& state) { RunDecode(state, LargeSinglePart()); }
BENCHMARK(BmDecode5MbSinglePart)->Unit(benchmark::kMillisecond);

void BmMD5Only5Mb(benchmark::State& state) {
  const std::string& item = LargeMultipart();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(item.data(), item.size(), digest, &len, EVP_md5(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * item.size()));
}
BENCHMARK(BmMD5Only5Mb)->Unit(benchmark::kMillisecond);

}  // namespace
