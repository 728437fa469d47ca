// Fuzz target for the queue file reader: any bytes, as a queue file, are
// either refused when the file is opened, with an error that names the
// damage, or read whole, changed by a write transaction the way the queue
// changes it, and read again. Nothing crashes, and a damaged page met after
// the open (a walk that ends in the transaction's damage, a key that reads
// as absent) is a finding: the check at open must have caught it. Each input is tried as it is and
// once more with the checksums of its meta pages made right.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bolt/db.h"

namespace {

using kvr::ErrorKind;
using kvr::Result;
using kvr::bolt::Bucket;
using kvr::bolt::DB;
using kvr::bolt::Tx;
namespace format = kvr::bolt::format;

// One scratch file name per fuzzing process, in memory where the system
// offers it. The file lives only while one input is tried (the fuzzer may end
// the process without running exit handlers).
const std::string& ScratchFile() {
  static const std::string path = [] {
    std::string dir = std::filesystem::is_directory("/dev/shm")
                          ? "/dev/shm"
                          : std::filesystem::temp_directory_path().string();
    std::string pattern = dir + "/kvr-fuzz-queue-XXXXXX";
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) std::abort();
    ::close(fd);
    return pattern;
  }();
  return path;
}

void WriteScratch(const std::uint8_t* data, std::size_t size) {
  int fd = ::open(ScratchFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) std::abort();
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Reads every key and value of `b` and of the buckets below it; returns the
// number of entries.
std::size_t Walk(Bucket* b) {
  std::size_t n = 0;
  std::vector<std::string> children;
  auto st = b->ForEach([&](std::string_view key, std::string_view value, bool is_bucket) -> Result<void> {
    ++n;
    if (is_bucket) {
      children.emplace_back(key);
    } else if (b->Get(key) != std::string(value)) {
      std::abort();  // a key found by the walk reads back as it was walked
    }
    return {};
  });
  if (!st) std::abort();
  for (const std::string& name : children) {
    Bucket* child = b->GetBucket(name);
    if (child == nullptr) std::abort();
    n += Walk(child);
  }
  return n;
}

std::size_t WalkStore(DB& db) {
  auto tx = db.Begin();
  if (!tx) std::abort();
  const std::size_t n = Walk(&(*tx)->root());
  if (!(*tx)->status()) std::abort();  // the walk met a damaged page
  return n;                            // rolled back when tx goes
}

// What a queueing command and a daemon pass do: buckets created, a status
// and a password put, a "pid" written, another user changed or dropped.
Result<void> QueueChange(Tx& tx) {
  const char* names[] = {"kvr_queue", "kvr_pass", "kvr_retry", "kvr_proc"};
  Bucket* b[4];
  for (int i = 0; i < 4; ++i) {
    auto r = tx.CreateBucketIfNotExists(names[i]);
    if (!r) return std::unexpected(r.error());
    b[i] = *r;
  }
  if (auto r = b[0]->Put("fuzz@example.com", "inprogress"); !r) return r;
  if (auto r = b[1]->Put("fuzz@example.com", std::string(700, 'p')); !r) return r;
  if (auto r = b[2]->Put("fuzz@example.com", std::string("\0\1", 2)); !r) return r;
  if (auto r = b[3]->Put("pid", std::string(8, '\7')); !r) return r;
  // The first other user is dropped from the queue.
  std::string first;
  (void)b[0]->ForEach([&](std::string_view key, std::string_view, bool is_bucket) -> Result<void> {
    if (first.empty() && !is_bucket && key != "fuzz@example.com") first = key;
    return {};
  });
  if (!first.empty()) return b[0]->Delete(first);
  return {};
}

// The input with the checksums of both meta pages made right, so that the
// fuzzer also reaches meta fields (root, freelist, high water mark) that a
// checksum would otherwise guard.
std::string WithMetaChecksums(const std::uint8_t* data, std::size_t size) {
  std::string file(reinterpret_cast<const char*>(data), size);
  std::size_t page_size = 4096;
  if (file.size() >= format::kMetaOffset + sizeof(format::Meta)) {
    const auto first = format::Load<format::Meta>(file.data() + format::kMetaOffset);
    if (first.page_size >= 512 && first.page_size <= 65536) page_size = first.page_size;
  }
  for (std::size_t page = 0; page < 2; ++page) {
    const std::size_t at = page * page_size + format::kMetaOffset;
    if (at + sizeof(format::Meta) > file.size()) break;
    auto m = format::Load<format::Meta>(file.data() + at);
    m.checksum = format::MetaChecksum(m);
    format::Store(file.data() + at, m);
  }
  return file;
}

void OpenWalkChange(const std::uint8_t* data, std::size_t size) {
  WriteScratch(data, size);
  auto db = DB::Open(ScratchFile());
  if (!db) {
    // Refused: with a reason, and of a kind the queue reports as damage or
    // as a failed system call.
    if (db.error().message.empty()) std::abort();
    switch (db.error().kind) {
      case ErrorKind::kCorruption:
      case ErrorKind::kIOError:
        return;
      default:
        std::abort();
    }
  }
  WalkStore(**db);
  auto changed = (*db)->Update(QueueChange);
  db->reset();
  if (!changed) {
    if (changed.error().message.empty()) std::abort();
    return;
  }
  // A file the store accepted and wrote to opens and reads again.
  auto again = DB::Open(ScratchFile());
  if (!again) std::abort();
  if (WalkStore(**again) == 0) std::abort();  // the four buckets at least
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  OpenWalkChange(data, size);
  const std::string fixed = WithMetaChecksums(data, size);
  OpenWalkChange(reinterpret_cast<const std::uint8_t*>(fixed.data()), fixed.size());
  ::unlink(ScratchFile().c_str());
  return 0;
}
