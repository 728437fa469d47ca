// Throughput of the IMAP response reader over recorded-style server output,
// fed in 64 KiB reads as the client receives it.
#include <benchmark/benchmark.h>

#include <string>

#include "imap/reader.h"

namespace {

// A FETCH 1:* (UID BODY[]) stream: 10 KB message bodies as literals.
std::string LiteralHeavy() {
  std::string body;
  // Whole lines are added until the body reaches 10240 bytes, so it can overshoot; the resize then
  // cuts it to exactly that, perhaps mid-line.
  for (int line = 0; body.size() < 10 * 1024; ++line) {
    body += "Line " + std::to_string(line) + " of a calendar item: DESCRIPTION:Meeting about things\r\n";
  }
  body.resize(10 * 1024);
  std::string out;
  for (int i = 1; i <= 2000; ++i) {
    // The count in braces must equal the bytes after its CRLF, or the reader would lose its place;
    // i = 1 gives "* 1 FETCH (UID 1001 BODY[] {10240}".
    out += "* " + std::to_string(i) + " FETCH (UID " + std::to_string(i + 1000) + " BODY[] {" +
           std::to_string(body.size()) + "}\r\n" + body + ")\r\n";
  }
  out += "A5 OK Fetch completed (0.012 + 0.000 + 0.011 secs).\r\n";
  return out;
}

// LIST replies: attribute atoms, quoted delimiters and names, vendor lists.
std::string AtomHeavy() {
  std::string out;
  for (int i = 0; i < 20000; ++i) {
    std::string n = std::to_string(i);
    // The three shapes take turns, so 20000 replies split into 6667, 6667 and 6666.
    switch (i % 3) {
      case 0:
        out += "* LIST (\\HasNoChildren \\Keriocalendar) \"/\" \"Calendars/Team " + n + "\"\r\n";
        break;
      case 1:
        out += "* LIST (\\HasChildren (\"IPF.Contact\") \\Marked) \"/\" Contacts/Group" + n + "\r\n";
        break;
      default:
        out += "* LIST (\\HasNoChildren) \"/\" \"Notes/&AOk-t&AOk- " + n + "\" (FUID " + n +
               " FUSERID 12 FTYPE NOTES)\r\n";
        break;
    }
  }
  out += "A3 OK List completed.\r\n";
  return out;
}

void Run(benchmark::State& state, const std::string& stream) {
  constexpr std::size_t kRead = 64 * 1024;
  std::size_t responses = 0;
  for (auto _ : state) {
    // A fresh reader for each pass keeps parse state from carrying over.
    kvr::imap::ResponseReader reader;
    for (std::size_t off = 0; off < stream.size(); off += kRead) {
      reader.Feed(std::string_view(stream).substr(off, kRead));
      // Drains the reader before the next read. Reads ignore response boundaries: the first 64 KiB
      // of the literal stream holds six responses of 10279 bytes and part of a seventh.
      while (true) {
        auto r = reader.Next();
        if (!r || !*r) break;
        benchmark::DoNotOptimize(**r);
        ++responses;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  // The count spans all iterations; kIsRate divides it by the elapsed time.
  state.counters["responses/s"] =
      benchmark::Counter(static_cast<double>(responses), benchmark::Counter::kIsRate);
}

void BmReaderLiteralHeavy(benchmark::State& state) {
  // Static, so repeated calls by the library reuse one stream, built outside the timed loop.
  static const std::string stream = LiteralHeavy();
  Run(state, stream);
}
BENCHMARK(BmReaderLiteralHeavy);

void BmReaderAtomHeavy(benchmark::State& state) {
  static const std::string stream = AtomHeavy();
  Run(state, stream);
}
BENCHMARK(BmReaderAtomHeavy);

}  // namespace

BENCHMARK_MAIN();
