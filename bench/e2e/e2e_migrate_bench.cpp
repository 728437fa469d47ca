// Migrates one generated contacts folder with the kvr binary (one-time
// mode) from a Kerio-dialect test server to a Zykora-dialect test server on
// loopback, twice: a first run into an empty target and a rerun that finds
// every item already migrated. Reports items/s of each run and the peak
// resident set size of the kvr process, which must not grow with the size
// of the folder. BmLargeItem does the same with one large contact between
// two small ones, for each source kind and each shape of its bulk, beside
// the bound on its peak RSS.
//
//   bench_e2e_migrate [--benchmark_filter=...]   (Release build)
//   KVR_BENCH_KVR=/path/to/kvr bench_e2e_migrate ...   (another kvr binary)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/folders.h"
#include "support/raw_items.h"
#include "support/test_server.h"

namespace {

namespace fs = std::filesystem;
using namespace kvr::testserver;

constexpr char kUser[] = "bench@example.com";
constexpr char kPass[] = "bench-pw";

// A contact of a few hundred bytes, distinct per index.
std::string Contact(int i) {
  const std::string n = std::to_string(i);
  return "Subject: Contact " + n +
         "\r\nDate: Mon, 02 Mar 2026 09:15:00 +0100\r\nContent-Type: text/x-vcard; "
         "charset=\"utf-8\"\r\n\r\nBEGIN:VCARD\r\nVERSION:3.0\r\nN:Person" +
         n + ";Given;;;\r\nFN:Given Person" + n + "\r\nEMAIL;TYPE=INTERNET,WORK:person" + n +
         "@example.com\r\nTEL;TYPE=CELL:+49 170 " + n +
         "\r\nNOTE:generated for the benchmark\r\n"
         "UID:bench-contact-" +
         n + "\r\nEND:VCARD\r\n";
}

struct RunResult {
  double seconds = 0;
  double peak_rss_mib = 0;
  int status = -1;
};

// Runs kvr -o against the two servers; measures wall time and peak RSS.
RunResult RunKvr(const fs::path& work, int src_port, int dst_port) {
  // KVR_BENCH_KVR names another kvr binary (one of an earlier commit, to
  // measure what a change costs), run the same way.
  const char* other = std::getenv("KVR_BENCH_KVR");
  std::vector<std::string> words = {other != nullptr && *other != '\0' ? other : KVR_BINARY,
                                    "-o",
                                    "-s",
                                    "imap://127.0.0.1:" + std::to_string(src_port),
                                    "-d",
                                    "imap://127.0.0.1:" + std::to_string(dst_port),
                                    "-l",
                                    "INFO",
                                    "-u",
                                    kUser,
                                    "-p",
                                    kPass,
                                    "-w",
                                    work.string()};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(argv[0], argv.data());
    ::_exit(122);
  }
  // The child's ru_maxrss would include the pages it shared with this
  // process (which holds both servers' mailboxes) before exec, so the peak
  // is read from kvr's own high-water mark (VmHWM, reset by exec) while it
  // runs; the last reading before it exits is its peak.
  int status = 0;
  long hwm_kib = 0;
  const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    std::ifstream in(status_path);
    bool is_kvr = false;  // before exec the child is still a copy of this process
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Name:", 0) == 0) is_kvr = line.find("kvr") != std::string::npos;
      if (is_kvr && line.rfind("VmHWM:", 0) == 0) {
        hwm_kib = std::max(hwm_kib, std::stol(line.substr(6)));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  RunResult r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peak_rss_mib = static_cast<double>(hwm_kib) / 1024.0;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A Kerio or CommuniGate source with an empty contacts folder.
Options SourceContacts(Dialect kind) {
  Options src;
  src.dialect = kind;
  src.users[kUser] = kPass;
  src.mailboxes.folders = {kind == Dialect::kCommunigate ? CommunigateFolder("Contacts", {"IPF.Contact"})
                                                         : KerioFolder("Contacts", {"\\Keriocontact"})};
  return src;
}

// An empty Zykora target.

Options ZykoraTarget() {
  Options dst;
  dst.dialect = Dialect::kZykora;
  dst.users[kUser] = kPass;
  return dst;
}

void BmMigrate(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  const Options src = SourceContacts(Dialect::kKerio);
  const Options dst = ZykoraTarget();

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
    for (int i = 1; i <= items; ++i) {
      (void)(*source)->AddMessage(kUser, MessageSpec{"Contacts", Contact(i), {}, ""});
    }
    state.ResumeTiming();

    RunResult first = RunKvr(work, (*source)->port(), (*target)->port());
    RunResult rerun = RunKvr(work, (*source)->port(), (*target)->port());
    state.SetIterationTime(first.seconds + rerun.seconds);

    const auto migrated = (*target)->Messages(kUser, "Contacts").size();
    if (first.status != 0 || rerun.status != 0 || migrated != static_cast<std::size_t>(items)) {
      state.SkipWithError("the migration did not copy every item exactly once");
      break;
    }
    state.counters["first_items_per_s"] = items / first.seconds;
    state.counters["rerun_items_per_s"] = items / rerun.seconds;
    state.counters["first_peak_rss_MiB"] = first.peak_rss_mib;
    state.counters["rerun_peak_rss_MiB"] = rerun.peak_rss_mib;
  }
  std::error_code ec;
  fs::remove_all(work, ec);
}

BENCHMARK(BmMigrate)->Arg(10000)->Arg(100000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// One contact of S MiB (the first argument) whose bulk is `bulk`, between
// two small ones, in the contacts folder of a `source` server: the peak RSS
// of kvr beside the bound 3 x S + 32 MiB (decode, convert and serialise
// without whole extra copies). A rerun finds the folder unchanged since its
// complete transfer and fetches nothing; the rerun after the folder states
// were deleted fetches and converts every item to compare it with its copy.
void BmLargeItem(benchmark::State& state, Dialect source_kind, LargeBulk bulk) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  const Options src = SourceContacts(source_kind);
  const Options dst = ZykoraTarget();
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
    (void)(*source)->AddMessage(kUser, MessageSpec{"Contacts", Contact(1), {}, ""});
    (void)(*source)->AddMessage(kUser,
                                MessageSpec{"Contacts", LargeContact(size, "bench-large", bulk), {}, ""});
    (void)(*source)->AddMessage(kUser, MessageSpec{"Contacts", Contact(3), {}, ""});
    state.ResumeTiming();
    RunResult first = RunKvr(work, (*source)->port(), (*target)->port());
    RunResult rerun = RunKvr(work, (*source)->port(), (*target)->port());
    std::error_code ignored;
    fs::remove_all(work / "state", ignored);
    RunResult full_rerun = RunKvr(work, (*source)->port(), (*target)->port());
    state.SetIterationTime(first.seconds + rerun.seconds + full_rerun.seconds);
    if (first.status != 0 || rerun.status != 0 || full_rerun.status != 0 ||
        (*target)->Messages(kUser, "Contacts").size() != 3) {
      state.SkipWithError("the migration did not copy every item exactly once");
      break;
    }
    const double s_mib = static_cast<double>(size) / (1 << 20);
    state.counters["item_MiB"] = s_mib;
    state.counters["bound_MiB"] = 3 * s_mib + 32;
    state.counters["first_peak_rss_MiB"] = first.peak_rss_mib;
    state.counters["rerun_peak_rss_MiB"] = rerun.peak_rss_mib;
    state.counters["rerun_without_state_peak_rss_MiB"] = full_rerun.peak_rss_mib;
  }
  std::error_code ec;
  fs::remove_all(work, ec);
}

// One run of each at S = 50 MiB.
void LargeItemRuns(benchmark::internal::Benchmark* b) {
  b->Arg(50)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
}

// Source kind x bulk: kerio_text is a text property kept as it is; a note
// is rewritten as Base64; a photo moves into an attachment of its own.
BENCHMARK_CAPTURE(BmLargeItem, kerio_text, Dialect::kKerio, LargeBulk::kFoldedText)->Apply(LargeItemRuns);
BENCHMARK_CAPTURE(BmLargeItem, kerio_note, Dialect::kKerio, LargeBulk::kNote)->Apply(LargeItemRuns);
BENCHMARK_CAPTURE(BmLargeItem, kerio_photo, Dialect::kKerio, LargeBulk::kPhoto)->Apply(LargeItemRuns);
BENCHMARK_CAPTURE(BmLargeItem, communigate_text, Dialect::kCommunigate, LargeBulk::kFoldedText)
    ->Apply(LargeItemRuns);
BENCHMARK_CAPTURE(BmLargeItem, communigate_note, Dialect::kCommunigate, LargeBulk::kNote)
    ->Apply(LargeItemRuns);
BENCHMARK_CAPTURE(BmLargeItem, communigate_photo, Dialect::kCommunigate, LargeBulk::kPhoto)
    ->Apply(LargeItemRuns);

}  // namespace

BENCHMARK_MAIN();
