// The queue store against Go's bbolt: 2,000 write transactions of one put
// each on one open store, and a 10,000-user queueing loop that opens the
// store, runs one transaction and closes it per user, the way the queueing
// command does. Each peer figure is the peer's own measurement of the same
// loop, in a file on the same disk, in the same run; file_size is the size
// of the file at the end.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bolt/db.h"

namespace {

using kvr::Result;
using kvr::bolt::DB;
using kvr::bolt::Tx;

constexpr int kPuts = 2000;
constexpr int kUsers = 10000;

class Scratch {
 public:
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kvr-bolt-bench-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~Scratch() { std::filesystem::remove_all(dir_); }
  std::string File(const char* name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
};

void Check(const Result<void>& r, benchmark::State& state) {
  if (!r) state.SkipWithError(r.error().message.c_str());
}

void BmOnePutTransactionsKvr(benchmark::State& state) {
  for (auto _ : state) {
    Scratch dir;
    std::string path = dir.File("bench.db");
    auto db = DB::Open(path);
    if (!db) return state.SkipWithError(db.error().message.c_str());
    for (int i = 0; i < kPuts; ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "key%08d", i);
      Check((*db)->Update([&](Tx& tx) -> Result<void> {
        auto b = tx.CreateBucketIfNotExists("bench");
        if (!b) return std::unexpected(b.error());
        return (*b)->Put(key, "value-of-a-single-put");
      }),
            state);
    }
    db->reset();
    state.counters["file_size"] = static_cast<double>(std::filesystem::file_size(path));
  }
}

// The queueing command's transaction for a new user.
Result<void> QueueUser(const std::string& path, const std::string& user, const std::string& pass) {
  auto db = DB::Open(path);
  if (!db) return std::unexpected(db.error());
  return (*db)->Update([&](Tx& tx) -> Result<void> {
    auto q = tx.CreateBucketIfNotExists("kvr_queue");
    if (!q) return std::unexpected(q.error());
    auto p = tx.CreateBucketIfNotExists("kvr_pass");
    if (!p) return std::unexpected(p.error());
    auto r = tx.CreateBucketIfNotExists("kvr_retry");
    if (!r) return std::unexpected(r.error());
    if (!(*q)->Get(user)) {
      if (auto st = (*q)->Put(user, "new"); !st) return st;
      if (auto st = (*p)->Put(user, pass); !st) return st;
      if (auto st = (*r)->Put(user, std::string(2, '\0')); !st) return st;
    }
    auto proc = tx.CreateBucketIfNotExists("kvr_proc");
    if (!proc) return std::unexpected(proc.error());
    benchmark::DoNotOptimize((*proc)->Get("pid"));
    return {};
  });
}

void BmQueueLoopKvr(benchmark::State& state) {
  for (auto _ : state) {
    Scratch dir;
    std::string path = dir.File("kvr.db");
    for (int i = 0; i < kUsers; ++i) {
      char user[32];
      std::snprintf(user, sizeof user, "user%06d@example.com", i);
      Check(QueueUser(path, user, "secret-" + std::to_string(i)), state);
    }
    state.counters["file_size"] = static_cast<double>(std::filesystem::file_size(path));
  }
}

// Runs the peer's loop and reports its own timing as this iteration's time.
void RunPeer(benchmark::State& state, const char* command, int n) {
  for (auto _ : state) {
    Scratch dir;
    std::string cmd =
        std::string(KVR_BBOLT_PEER) + " " + command + " " + dir.File("peer.db") + " " + std::to_string(n);
    FILE* p = ::popen(cmd.c_str(), "r");
    long long ns = -1, size = -1;
    if (p == nullptr || std::fscanf(p, "elapsed_ns=%lld file_size=%lld", &ns, &size) != 2) {
      if (p != nullptr) ::pclose(p);
      return state.SkipWithError("the bbolt peer did not run");
    }
    ::pclose(p);
    state.SetIterationTime(static_cast<double>(ns) / 1e9);
    state.counters["file_size"] = static_cast<double>(size);
  }
}

void BmOnePutTransactionsPeer(benchmark::State& state) { RunPeer(state, "bench-put", kPuts); }
void BmQueueLoopPeer(benchmark::State& state) { RunPeer(state, "bench-queue", kUsers); }

}  // namespace

// The disk is shared with whatever else runs on the machine, so the runs of
// kvr and of the peer alternate (kvr, peer, kvr, peer, ...) instead of
// coming in two blocks; compare the medians.
int main(int argc, char** argv) {
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    std::string r = "/round:" + std::to_string(round);
    benchmark::RegisterBenchmark(("OnePutTransactions2000/kvr" + r).c_str(), BmOnePutTransactionsKvr)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("OnePutTransactions2000/peer" + r).c_str(), BmOnePutTransactionsPeer)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
  }
  for (int round = 0; round < kRounds; ++round) {
    std::string r = "/round:" + std::to_string(round);
    benchmark::RegisterBenchmark(("QueueLoop10000/kvr" + r).c_str(), BmQueueLoopKvr)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("QueueLoop10000/peer" + r).c_str(), BmQueueLoopPeer)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
