// The client against the in-process test server on loopback: the two
// patterns of a migration, a streamed FETCH of a folder and the per-item
// UID SEARCH + APPEND on the target. Shows the test server is not the
// bottleneck of an end-to-end benchmark.
#include <benchmark/benchmark.h>

#include <string>

#include "imap/client.h"
#include "support/test_server.h"

namespace {

using kvr::imap::Client;
using kvr::testserver::Server;

constexpr const char* kUser = "bench@example.com";

std::string Item(int i, int uid) {
  std::string body = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Person " + std::to_string(i) + "\r\n";
  while (body.size() < 2000) body += "NOTE:padding padding padding padding padding padding\r\n";
  body += "END:VCARD\r\n";
  return "X-Zykmigrator-Sourceref: OUID-" + std::to_string(uid) +
         " HASH-0123456789abcdef0123456789abcdef\r\n"
         "Content-Type: text/vcard\r\nSubject: item\r\n\r\n" +
         body;
}

struct Peer {
  std::unique_ptr<Server> server;
  std::unique_ptr<Client> client;
};

Peer Open(int messages) {
  kvr::testserver::Options o;
  o.users[kUser] = "pw";
  Peer p;
  p.server = Server::Start(o).value();
  p.server->AddFolder(kUser, {"Contacts", {}, {}, {}, {}, {}, {}, {}}).value();
  for (int i = 0; i < messages; ++i)
    p.server->AddMessage(kUser, {"Contacts", Item(i, i + 1), {}, ""}).value();
  kvr::imap::ConnectOptions c;
  c.host = "127.0.0.1";
  c.port = std::to_string(p.server->port());
  p.client = Client::Connect(c).value();
  p.client->Login(kUser, "pw").value();
  return p;
}

void BmServerFetchStream(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Peer p = Open(n);
  p.client->Select("Contacts").value();
  std::int64_t items = 0, bytes = 0;
  for (auto _ : state) {
    auto done = p.client->Fetch("1:*", "UID BODY[]", [&](kvr::imap::Response& r) {
      if (auto b = kvr::imap::FetchBody(r)) bytes += static_cast<std::int64_t>(b->size());
      ++items;
    });
    if (!done) state.SkipWithError(done.error().message.c_str());
  }
  state.SetItemsProcessed(items);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BmServerFetchStream)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One migrated item on the target: search for earlier copies, then append.
void BmServerSearchAndAppend(benchmark::State& state) {
  const int existing = static_cast<int>(state.range(0));
  Peer p = Open(existing);
  p.client->Select("Contacts").value();
  int next = existing + 1;
  for (auto _ : state) {
    auto found = p.client->UidSearchHeader("X-Zykmigrator-Sourceref", "OUID-" + std::to_string(next) + " ");
    if (!found || !found->empty()) state.SkipWithError("search failed");
    auto ap =
        p.client->Append("Contacts", {}, kvr::imap::InternalDate{2024, 1, 2, 3, 4, 5, 0}, Item(next, next));
    if (!ap) state.SkipWithError(ap.error().message.c_str());
    ++next;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BmServerSearchAndAppend)->Arg(1000)->Arg(20000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
