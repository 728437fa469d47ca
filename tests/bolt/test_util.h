// Helpers shared by the store's tests: scratch directories, contents dumps
// in the peer's format, and the Go bbolt peer.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bolt/db.h"
#include "support/files.h"

namespace kvr::bolt::testing {

// A fresh directory, removed with its contents at the end of the scope.
class ScratchDir {
 public:
  ScratchDir() : dir_("kvr-bolt") {}
  std::string File(const std::string& name) const { return dir_ / name; }

 private:
  test::TempDir dir_;
};

inline std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Bucket path (hex names joined by "/") -> key -> value; a bucket with no
// keys is present with an empty map.
using Model = std::map<std::string, std::map<std::string, std::string>>;

inline void DumpBucket(Bucket* b, const std::string& path, std::string& out) {
  out += "b " + path + "\n";
  std::vector<std::string> children;
  auto st = b->ForEach([&](std::string_view k, std::string_view v, bool is_bucket) -> Result<void> {
    if (is_bucket) {
      // The peer prints a nested bucket where its key sorts.
      DumpBucket(b->GetBucket(k), path + "/" + Hex(k), out);
    } else {
      out += "k " + path + " " + Hex(k) + " " + Hex(v) + "\n";
    }
    return {};
  });
  EXPECT_TRUE(st.has_value());
}

// Every bucket and value of the store, in the peer's dump format.
inline std::string Dump(DB& db) {
  std::string out;
  auto tx = db.Begin();  // rolled back: a dump changes nothing
  EXPECT_TRUE(tx.has_value());
  if (!tx) return "begin failed: " + tx.error().message;
  auto st =
      (*tx)->root().ForEach([&](std::string_view name, std::string_view, bool is_bucket) -> Result<void> {
        if (is_bucket) DumpBucket((*tx)->GetBucket(name), Hex(name), out);
        return {};
      });
  EXPECT_TRUE(st.has_value());
  return out;
}

inline std::string DumpFile(const std::string& path) {
  auto db = DB::Open(path);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message);
  if (!db) return "open failed: " + db.error().message;
  return Dump(**db);
}

// The dump of a model of top-level buckets (no nesting).
inline std::string DumpModel(const Model& m) {
  std::string out;
  for (const auto& [bucket, kv] : m) {
    out += "b " + Hex(bucket) + "\n";
    for (const auto& [k, v] : kv) out += "k " + Hex(bucket) + " " + Hex(k) + " " + Hex(v) + "\n";
  }
  return out;
}

using test::ReadFile;

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// ---- the Go peer ----

struct PeerRun {
  int status = -1;
  std::string out;
};

inline const char* PeerPath() {
#ifdef KVR_BBOLT_PEER
  return KVR_BBOLT_PEER;
#else
  return "";
#endif
}

inline bool PeerAvailable() { return ::access(PeerPath(), X_OK) == 0; }

// Skips the test when the peer was not built, except in CI, where a missing
// peer fails it.
#define KVR_REQUIRE_PEER()                                                          \
  do {                                                                              \
    if (!::kvr::bolt::testing::PeerAvailable()) {                                   \
      const char* ci = std::getenv("CI");                                           \
      if (ci != nullptr && std::string(ci) == "true") {                             \
        FAIL() << "bbolt peer missing: " << ::kvr::bolt::testing::PeerPath();       \
      }                                                                             \
      GTEST_SKIP() << "bbolt peer not built: " << ::kvr::bolt::testing::PeerPath(); \
    }                                                                               \
  } while (0)

// Runs the peer with `args`; its standard output is captured, standard error
// passes through to the test log.
inline PeerRun RunPeer(const std::vector<std::string>& args) {
  std::string cmd = PeerPath();
  for (const auto& a : args) cmd += " '" + a + "'";
  PeerRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The peer's check of `path`: its "#stats" line and its dump.
struct PeerCheck {
  int status = -1;
  std::map<std::string, long> stats;
  std::string dump;
};

inline PeerCheck CheckWithPeer(const std::string& path) {
  PeerRun r = RunPeer({"check", path});
  PeerCheck c;
  c.status = r.status;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("#stats ", 0) == 0) {
      std::istringstream fields(line.substr(7));
      std::string f;
      while (fields >> f) {
        auto eq = f.find('=');
        c.stats[f.substr(0, eq)] = std::stol(f.substr(eq + 1));
      }
    } else {
      c.dump += line + "\n";
    }
  }
  return c;
}

}  // namespace kvr::bolt::testing
