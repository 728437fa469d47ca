#include "runner/queue_state.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

namespace kvr::runner {

std::string WorkingDir = ".";
bool Continuous = false;

bool status_valid(std::string_view current_status) {
  for (std::string_view s : statuses) {
    if (s == current_status) return true;
  }
  return false;
}

std::string QueuePath() { return WorkingDir + "/kvr.db"; }

void QueueFatal(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line = fmt::format("{} {}\n", stamp, text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

std::unique_ptr<bolt::DB> OpenQueue() {
  auto db = bolt::DB::Open(QueuePath());
  if (!db) QueueFatal(db.error().message);
  return std::move(*db);
}

void PutOrDie(bolt::Bucket& bucket, std::string_view key, std::string_view value) {
  if (auto st = bucket.Put(key, value); !st) QueueFatal(st.error().message);
}

std::string EncodeRetry(std::uint16_t count) {
  return std::string{static_cast<char>(count >> 8), static_cast<char>(count & 0xFF)};
}

std::uint16_t DecodeRetry(std::string_view bytes) {
  if (bytes.size() != 2) return 0;
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[0]) << 8) |
                                    static_cast<unsigned char>(bytes[1]));
}

std::string EncodePid(std::uint64_t pid) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, pid >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(pid & 0xFF);
  return out;
}

std::uint64_t DecodePid(std::string_view bytes) {
  if (bytes.size() != 8) return 0;
  std::uint64_t v = 0;
  for (char c : bytes) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

}  // namespace kvr::runner
