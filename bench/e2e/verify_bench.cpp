// Verification speed beside the rerun: a generated contacts folder is
// migrated once with the kvr binary, then timed twice over the same data, a
// rerun (kvr -o, every item unchanged) and a read-only verification
// (kvr --verify, every item current). Both read the whole source folder and
// the target's source-reference headers; the verification writes nothing.
//
//   bench_e2e_verify [--benchmark_filter=...]   (Release build)
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "latency_support.h"
#include "support/folders.h"
#include "support/test_server.h"

namespace {

namespace fs = std::filesystem;
using namespace kvr::testserver;

constexpr char kUser[] = "bench@example.com";
constexpr char kPass[] = "bench-pw";

struct Timed {
  double seconds = 0;
  int status = -1;
};

// Runs kvr with `mode` ("-o" or "--verify") against the two servers, output
// to /dev/null.
Timed RunKvr(const fs::path& work, const std::string& mode, int src_port, int dst_port) {
  std::vector<std::string> words = {KVR_BINARY, mode,
                                    "-s",       "imap://127.0.0.1:" + std::to_string(src_port),
                                    "-d",       "imap://127.0.0.1:" + std::to_string(dst_port),
                                    "-l",       "INFO",
                                    "-u",       kUser,
                                    "-p",       kPass,
                                    "-w",       work.string()};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) ::_exit(121);
    ::execv(argv[0], argv.data());
    ::_exit(122);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  Timed t;
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return t;
}

void BmVerifyBesideRerun(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  Options src;
  src.dialect = Dialect::kKerio;
  src.users[kUser] = kPass;
  src.mailboxes.folders = {KerioFolder("Contacts", {"\\Keriocontact"})};
  Options dst;
  dst.dialect = Dialect::kZykora;
  dst.users[kUser] = kPass;

  std::string pattern = (fs::temp_directory_path() / "kvr-bench-XXXXXX").string();
  const fs::path work = ::mkdtemp(pattern.data());
  for (auto _ : state) {
    state.PauseTiming();
    auto source = Server::Start(src);
    auto target = Server::Start(dst);
    if (!source || !target) {
      state.SkipWithError("cannot start the test servers");
      break;
    }
    for (int i = 1; i <= items; ++i)
      (void)(*source)->AddMessage(kUser, MessageSpec{"Contacts", kvr::bench::Contact(i), {}, ""});
    const Timed first = RunKvr(work, "-o", (*source)->port(), (*target)->port());
    state.ResumeTiming();

    const Timed rerun = RunKvr(work, "-o", (*source)->port(), (*target)->port());
    const Timed verify = RunKvr(work, "--verify", (*source)->port(), (*target)->port());
    state.SetIterationTime(verify.seconds);
    if (first.status != 0 || rerun.status != 0 || verify.status != 0) {
      state.SkipWithError("the migration failed or the verification found an item not current");
      break;
    }
    state.counters["rerun_items_per_s"] = items / rerun.seconds;
    state.counters["verify_items_per_s"] = items / verify.seconds;
  }
  std::error_code ec;
  fs::remove_all(work, ec);
}

BENCHMARK(BmVerifyBesideRerun)->Arg(10000)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
