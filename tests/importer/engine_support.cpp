/*
 * Starts IMAP servers on loopback, points a configuration at their ports and takes an Importer
 * through login and folder listing, so that a test is left with the import calls themselves. A
 * test runs StartServer for both sides, then ConfigFor, EngineFor and Prepare, and closes with
 * Finish. StartServer also sets up the shared log, so text is captured before a server runs.
 */
#include "engine_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "logger/logger.h"
#include "mime/decode.h"
#include "support/files.h"

namespace kvr::importer::testing {
namespace fs = std::filesystem;

namespace {

// The static makes the first call create the directory and start the logger; later calls just
// return the path.
const std::string& LogDir() {
  static const std::string dir = [] {
    std::string d = test::MakeTempDir("kvr-engine-log").string();
    logger::Initialize(d, false);
    return d;
  }();
  return dir;
}

std::string Series(std::string_view level) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(LogDir())) {
    std::string name = e.path().filename().string();
    // A link to a log file would bring the same text in twice.
    if (e.is_regular_file() && !e.is_symlink() &&
        name.find("." + std::string(level) + ".") != std::string::npos) {
      files.push_back(e.path());
    }
  }
  // Directory order is unspecified. A mark is a byte offset into the joined text, so the files
  // need a stable order.
  std::sort(files.begin(), files.end());
  std::string out;
  for (const auto& f : files) out += test::ReadFile(f);
  return out;
}

}  // namespace

std::size_t Logs::Mark() { return Series("INFO").size(); }
// With a mark of 100 and 130 bytes now, the last 30 come back. A mark beyond the end yields the
// whole text, where substr would throw.
std::string Logs::InfoSince(std::size_t mark) {
  std::string all = Series("INFO");
  return mark <= all.size() ? all.substr(mark) : all;
}
std::string Logs::All() { return Series("INFO"); }

std::unique_ptr<testserver::Server> StartServer(testserver::Dialect dialect, testserver::MailboxSet mailboxes,
                                                testserver::Options extra) {
  (void)LogDir();
  extra.dialect = dialect;
  extra.mailboxes = std::move(mailboxes);
  extra.users[kUser] = kPass;
  auto s = testserver::Server::Start(std::move(extra));
  if (!s) {
    // ASSERT macros need a void function, so the failure is recorded and null returned; callers
    // must check before using the server.
    ADD_FAILURE_AT(__FILE__, __LINE__);
    return nullptr;
  }
  return std::move(*s);
}

config::Configuration ConfigFor(const testserver::Server& source, const testserver::Server& target,
                                bool notes, bool contacts, bool events, bool tasks) {
  config::Configuration c;
  c.Set("SourceIMAP.Server.address", std::string("127.0.0.1"));
  c.Set("SourceIMAP.Server.port", std::int64_t{source.port()});
  c.Set("ZykoraIMAP.Server.address", std::string("127.0.0.1"));
  c.Set("ZykoraIMAP.Server.port", std::int64_t{target.port()});
  c.Set("Migrate.notes", notes);
  c.Set("Migrate.contacts", contacts);
  c.Set("Migrate.events", events);
  c.Set("Migrate.tasks", tasks);
  return c;
}

mime::Decoded PassThroughParser::ParseContact(const parsers::FetchedItem& i) const {
  return mime::DecodeResponse(i.body, i.uid);
}
mime::Decoded PassThroughParser::ParseEvent(const parsers::FetchedItem& i) const {
  return mime::DecodeResponse(i.body, i.uid);
}
mime::Decoded PassThroughParser::ParseNote(const parsers::FetchedItem& i) const {
  return mime::DecodeResponse(i.body, i.uid);
}
mime::Decoded PassThroughParser::ParseTask(const parsers::FetchedItem& i) const {
  return mime::DecodeResponse(i.body, i.uid);
}

Importer EngineFor(const config::Configuration& config, bool pipeline) {
  // Works on a copy, so one configuration can serve both pipeline settings.
  config::Configuration c = config;
  c.Set("Network.pipeline", pipeline);
  return Importer(Settings::From(c));
}

void Prepare(Importer& i) {
  Session& s = i.session();
  s.SetAccount(kUser, kPass);
  s.ConnectBoth();
  s.DetectSource();
  s.ChooseParsers();
  // Wraps the parser chosen just above, which still lists the folders.
  s.set_source_parser(std::make_shared<PassThroughParser>(s.source_parser()));
  s.LogIn(s.source());
  s.LogIn(s.target());
  auto src = s.source_parser()->GetFolders(*s.source().client);
  // A failed ASSERT leaves Prepare but not the calling test.
  ASSERT_TRUE(src.has_value()) << src.error();
  s.source_folders() = std::move(*src);
  // A Zykora server refuses to list folders before ZYKSTART.
  ASSERT_TRUE(s.target().client->ZykStart("10.1.0").has_value());
  auto dst = s.target_parser()->GetFolders(*s.target().client);
  ASSERT_TRUE(dst.has_value()) << dst.error();
  s.target_folders() = std::move(*dst);
}

void Finish(Importer& i) {
  for (Endpoint* e : {&i.session().target(), &i.session().source()}) {
    // The client is empty if Prepare did not connect; a failed logout does not fail the test.
    if (e->client) (void)e->client->client().Logout();
  }
}

std::string Item(std::string_view subject, std::string_view body, std::string_view content_type) {
  std::string out = "Subject: " + std::string(subject) + "\r\n";
  out += "Date: Tue, 01 Dec 2026 10:11:12 +0100\r\n";
  // An empty type leaves the header out altogether.
  if (!content_type.empty()) out += "Content-Type: " + std::string(content_type) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace kvr::importer::testing
