// Fuzzes the calendar reader, the METHOD and UID insertions, the Kerio
// repairs and the writer, in the order the converters use them. Besides "no
// crash, no sanitizer report": the line scanner gives what the regular
// expressions give on every physical line, every line the reader keeps encodes to text
// that parses again into the same tag, parameters and value, and the
// written calendar holds no line break but the CRLF between lines.
//
// The input is split at its first NUL byte: the part before is the
// Content-Type header value, the rest the calendar text (without a NUL the
// whole input is the calendar and the header is empty).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "logger/logger.h"
#include "vcalendar/line_syntax.h"
#include "vcalendar/repairs.h"
#include "vcalendar/vcalendar.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

const char kLogDir[] = "/tmp/kvr-fuzz-calendar-log";

// Unreadable lines are logged twice and printed; keep the log files from
// growing without bound (the writer appends, so a truncated file stays
// small) and the standard output quiet.
void TrimLogs() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(kLogDir, ec))
    std::filesystem::resize_file(e.path(), 0, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kvr::logger::Initialize(kLogDir, false);
  kvr::logger::SetBackgroundRun(true);
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvr::vcalendar;
  static unsigned runs = 0;
  if (++runs % 4096 == 0) TrimLogs();

  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view content_type;
  size_t nul = input.find('\0');
  if (nul != std::string_view::npos) {
    content_type = input.substr(0, nul);
    input.remove_prefix(nul + 1);
  }

  // The line scanner agrees with the regular expressions it stands for, on
  // every physical line and on the whole text.
  for (size_t start = 0;;) {
    size_t end = input.find("\r\n", start);
    std::string_view line =
        input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    Field scanned, matched;
    LineFault a = ScanLine(line, scanned);
    Check(a == MatchLine(line, matched));
    Check(a != LineFault::kNone || scanned == matched);
    if (end == std::string_view::npos) break;
    start = end + 2;
  }

  VCalendar cal = NewVCalendar(input);
  for (const FieldPtr& line : cal.lines) {
    kvr::Result<FieldPtr> again = ParseLine(EncodeLine(*line));
    Check(again.has_value());
    Check(**again == *line);
  }

  Check(cal.DetectTagUID().has_value());
  cal.DetectTagMethod(content_type);
  RepairZonesAndAlarms(cal);
  RepairEvents(cal, "user@example.com");
  RepairMonthlyRules(cal);
  EscapeUrlSeparators(cal);
  RenameFilenameToX(cal);
  RenameTitleToX(cal);
  RenameLocationOtherToX(cal);
  std::string out = cal.String();

  size_t expected = 0;
  for (const FieldPtr& line : cal.lines) expected += EncodeLine(*line).size();
  if (!cal.lines.empty()) expected += 2 * (cal.lines.size() - 1);
  Check(out.size() == expected);
  return 0;
}
