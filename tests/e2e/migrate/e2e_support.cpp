/*
 * Builds the surroundings of an end-to-end migration test and looks at the result from outside. A
 * mailbox description collected in memory is written to disk, a forked test server reads it and
 * announces its ports through a file, and the kvr binary then runs against two such servers. What
 * the migration did is judged from the exit status, the log files, the server transcripts and a
 * separate IMAP session to a server. Servers must be up before a configuration can be written,
 * because their port numbers go into it. Failures in these helpers mostly come back as values such
 * as a zero port, an empty container or false, which the tests then assert on.
 */
#include "e2e_support.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "imap/client.h"
#include "parsers/zykora.h"
#include "support/folders.h"
#include "support/wait.h"
#include "zykimap/connection.h"

namespace kvr::e2e {

// Binary mode keeps the CRLF line ends of mail items byte for byte, which matters where tests
// compare hashes of the bodies. An existing file is replaced.
void WriteFile(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Fixture(const std::string& file) { return ReadFile(fs::path(KVR_MIGRATE_DATA) / file); }

namespace {

// Escapes quotes and backslashes so that a folder name stays one word in the description: a"b
// becomes "a\"b".
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

Mailboxes& Mailboxes::Folder(const std::string& name, const std::string& type,
                             std::optional<std::uint32_t> uidvalidity) {
  // The folder as the in-process tests give it to the server, written out
  // as a description line.
  testserver::FolderSpec folder;
  folder.name = name;
  // With a dialect that does not parse, the folder keeps only its name and `type` has no effect.
  if (auto dialect = testserver::ParseDialect(dialect_)) {
    folder = testserver::TypedFolder(*dialect, name, type);
  }
  std::string line = "folder " + Quote(folder.name);
  for (const std::string& flag : folder.flags) line += " flags=" + flag;
  for (const std::string& cls : folder.classes) line += " class=" + cls;
  if (!folder.ftype.empty()) line += " ftype=" + folder.ftype;
  if (uidvalidity) line += " uidvalidity=" + std::to_string(*uidvalidity);
  lines_.push_back(line);
  return *this;
}

// The qualified call is needed because this member hides the free function of the same name.
Mailboxes& Mailboxes::Fixture(const std::string& folder, const std::string& file) {
  return Bytes(folder, e2e::Fixture(file));
}

Mailboxes& Mailboxes::Bytes(const std::string& folder, const std::string& bytes) {
  // The number is taken before the item is added and counts across folders, so the first item is
  // item0.eml and the next item1.eml wherever they go. File names therefore never collide within
  // one description.
  std::string name = "item" + std::to_string(files_.size()) + ".eml";
  files_.emplace_back(name, bytes);
  lines_.push_back("message " + Quote(folder) + " file=" + name);
  return *this;
}

// Changes nothing in the object, so one description can be written again under another name, as a
// test does to restart a source with the same mailbox.
fs::path Mailboxes::Write(const fs::path& dir, const std::string& name) const {
  fs::path base = dir / name;
  fs::create_directories(base);
  std::string text;
  for (const auto& l : lines_) text += l + "\n";
  for (const auto& [file, bytes] : files_) WriteFile(base / file, bytes);
  WriteFile(base / "mailboxes", text);
  return base / "mailboxes";
}

ServerProcess::ServerProcess(const fs::path& dir, const std::string& name, const std::string& dialect,
                             const fs::path& mailboxes, std::vector<std::string> extra) {
  const fs::path ports = dir / (name + ".ports");
  transcript_ = dir / (name + ".transcript");
  // A port file left by an earlier server of the same name would otherwise be read at once and
  // give a stale port.
  fs::remove(ports);
  std::vector<std::string> words = {KVR_TESTSERVER,
                                    "--dialect",
                                    dialect,
                                    "--user",
                                    std::string(kUser) + ":" + kPass,
                                    "--user",
                                    "u2@example.com:pw-two",
                                    "--port-file",
                                    ports.string(),
                                    "--transcript",
                                    transcript_.string()};
  if (!mailboxes.empty()) {
    words.push_back("--mailboxes");
    words.push_back(mailboxes.string());
  }
  words.insert(words.end(), extra.begin(), extra.end());
  // The pointers refer into `words`, which must not change from here until the exec; execv needs
  // the closing null pointer.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  // The child keeps the inherited stderr, so server messages still show in the test output. If the
  // exec fails, _exit ends the child without running the test program's exit handlers or flushing
  // its copied buffers.
  if (pid_ == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::execv(argv[0], argv.data());
    ::_exit(122);
  }
  // The server writes its port file once it listens; give it up to 20 s.
  for (int i = 0; i < 400 && port_ == 0; ++i) {
    std::istringstream in(ReadFile(ports));
    for (std::string key; in >> key;) {
      int value = 0;
      in >> value;
      if (key == "PORT") port_ = value;
      if (key == "TLSPORT") tls_port_ = value;
    }
    // Zero means "not ready yet", so a server with only a TLS port gets -1: the wait ends and ok()
    // holds, but port() is not usable.
    if (port_ == 0 && tls_port_ != 0) port_ = -1;  // TLS only
    if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int status = 0;
    // A server that ended early, for example with 122 after a failed exec, stops the wait at once.
    // This waitpid has reaped it, so the pid is cleared to keep the destructor from signalling a
    // number that may belong to another process by then.
    if (port_ == 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
  }
}

std::string ServerProcess::TranscriptWith(const std::string& text) const {
  std::string now;
  (void)test::WaitUntil(
      [&] {
        // Kept outside the predicate so that the last text read is returned even when the wait
        // runs out.
        now = Transcript();
        return now.find(text) != std::string::npos;
      },
      test::Deadline());
  return now;
}

ServerProcess::~ServerProcess() {
  // Needed before the kill: a pid of -1 would send the signal to every process this user may
  // signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!test::AwaitExit(pid_, test::Deadline())) {
    ADD_FAILURE() << "kvr-testserver " << pid_ << " still ran " << test::kWaitBound.count()
                  << " s after SIGTERM; killed";
    test::KillAndReap(pid_);
  }
}

namespace {

// Joins the log files of one level. A missing directory yields an empty string through the error
// code instead of an exception.
std::string Series(const fs::path& log_dir, const std::string& level) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(log_dir, ec)) {
    std::string n = e.path().filename().string();
    // is_regular_file follows links, so links are excluded separately; a link to a log file would
    // add the same text twice.
    if (e.is_regular_file() && !e.is_symlink() && n.find("." + level + ".") != std::string::npos) {
      files.push_back(e.path());
    }
  }
  // Directory order is unspecified; sorting by path makes the joined text repeatable.
  std::sort(files.begin(), files.end());
  std::string out;
  for (const auto& f : files) out += ReadFile(f);
  return out;
}

}  // namespace

KvrResult RunKvr(const fs::path& work, std::vector<std::string> args,
                 const std::map<std::string, std::string>& env) {
  fs::create_directories(work);
  const fs::path log_dir = work / "log";
  std::error_code ec;
  // Only the logs go, so the result holds this run's lines alone. The state and reports under
  // `work` stay, which is what lets a second call act as a rerun.
  fs::remove_all(log_dir, ec);
  std::vector<std::string> words = {KVR_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  words.push_back("-w");
  words.push_back(work.string());
  testserver::ProgramResult run = testserver::RunProgram(words, work, work, env);
  KvrResult r;
  r.status = run.status;
  r.out = std::move(run.out);
  r.err = std::move(run.err);
  r.info = Series(log_dir, "INFO");
  r.warn = Series(log_dir, "WARN");
  r.error = Series(log_dir, "ERROR");
  return r;
}

std::string ServersConfig(int source_port, int target_port, const std::string& rest,
                          const std::string& source_lines, const std::string& target_lines) {
  // Each group of extra lines must end in a newline and hold plain keys, since in TOML a key
  // belongs to the table opened last. `rest` comes at the end because it may open new tables.
  return "[SourceIMAP.Server]\naddress = \"127.0.0.1\"\nport = " + std::to_string(source_port) + "\n" +
         source_lines +
         "[ZykoraIMAP.Server]\naddress = \"127.0.0.1\"\nport = " + std::to_string(target_port) + "\n" +
         target_lines + rest;
}

KvrResult MigrateOnce(const fs::path& work, const ServerProcess& src, const ServerProcess& dst,
                      bool pipeline) {
  if (pipeline) {
    return RunKvr(work, {"-o", "-s", src.Uri(), "-d", dst.Uri(), "-l", "INFO", "-u", kUser, "-p", kPass});
  }
  // The configuration is written into `work` before RunKvr would create that directory.
  fs::create_directories(work);
  const fs::path conf = work / "one-by-one.toml";
  WriteFile(conf, "[SourceIMAP.Server]\naddress = \"127.0.0.1\"\nport = " + std::to_string(src.port()) +
                      "\n[ZykoraIMAP.Server]\naddress = \"127.0.0.1\"\nport = " + std::to_string(dst.port()) +
                      "\n[Migrate]\ncontacts = true\nevents = true\ntasks = true\nnotes = true\n"
                      "[Network]\npipeline = false\n");
  return RunKvr(work, {"-o", "-c", conf.string(), "-u", kUser, "-p", kPass});
}

bool TargetItem::Deleted() const { return std::find(flags.begin(), flags.end(), "\\Deleted") != flags.end(); }

namespace {

// Returns a session that is logged in and past ZykStart, or null if any step fails.
std::unique_ptr<zykimap::Connection> Open(int port, const std::string& user = kUser,
                                          const std::string& pass = kPass) {
  imap::ConnectOptions o;
  o.host = "127.0.0.1";
  o.port = std::to_string(port);
  auto c = imap::Client::Connect(o);
  if (!c) return nullptr;
  auto client = zykimap::NewConnection(std::move(*c));
  if (!client->client().Login(user, pass)) return nullptr;
  if (!client->ZykStart("10.1.0")) return nullptr;
  return client;
}

}  // namespace

std::map<std::string, std::string> TargetFolderTypes(int port) {
  std::map<std::string, std::string> out;
  auto client = Open(port);
  if (!client) return out;
  parsers::Zykora parser(kUser);
  auto folders = parser.GetFolders(*client);
  (void)client->client().Logout();
  if (!folders) return out;
  for (std::string_view type : parsers::kFolderTypes) {
    for (const auto& [path, folder] : *folders->Table(type)) {
      auto it = folder->zyk_attrs.find("FTYPE");
      // A folder without the attribute maps to "", while a path missing from the map was in none
      // of the type tables.
      out[path] = it == folder->zyk_attrs.end() ? "" : it->second.text;
    }
  }
  return out;
}

// An empty result can mean an empty folder, but also a failed login, SELECT or FETCH. Items marked
// deleted but not yet expunged are included, so callers counting live copies check Deleted().
std::vector<TargetItem> TargetItems(int port, const std::string& folder, const std::string& user,
                                    const std::string& pass) {
  std::vector<TargetItem> out;
  auto client = Open(port, user, pass);
  if (!client) return out;
  if (client->client().Select(folder)) {
    // PEEK keeps the look itself from setting \Seen on the items.
    auto fetched = client->client().UidFetch("1:*", "FLAGS BODY.PEEK[]");
    if (fetched) {
      for (const imap::Response& r : fetched->data) {
        auto view = imap::ParseFetch(r);
        if (!view) continue;
        TargetItem item;
        item.uid = view->uid.value_or(0);
        if (view->flags) {
          for (const auto& f : view->flags->list) item.flags.push_back(f.text);
        }
        item.data = std::string(imap::FetchBody(r).value_or(""));
        out.push_back(std::move(item));
      }
    }
  }
  (void)client->client().Logout();
  return out;
}

bool EditFolder(int port, const std::string& folder, const std::vector<std::string>& add,
                const std::vector<std::uint32_t>& remove) {
  imap::ConnectOptions o;
  o.host = "127.0.0.1";
  o.port = std::to_string(port);
  auto c = imap::Client::Connect(o);
  if (!c) return false;
  imap::Client& client = **c;
  bool ok = client.Login(kUser, kPass).has_value() && client.Select(folder).has_value();
  for (const std::string& item : add) {
    // The literal refers to `item` instead of copying it, which holds because the command is
    // executed within the same loop round.
    const imap::LiteralSource literal{item.size(), [&item](const auto& sink) { sink(item); }};
    // After the first failure `ok` short-circuits the remaining commands; only the logout is still
    // sent.
    ok = ok && client.Execute(imap::AppendCommand(folder, {}, std::nullopt, literal)).has_value();
  }
  // Removal follows the appends: with UIDs 1 to 6, three additions become 7 to 9, then 2 and 4 go.
  for (std::uint32_t uid : remove) {
    ok = ok && client.UidStore(std::to_string(uid), "+FLAGS.SILENT", {"\\Deleted"}).has_value();
  }
  // EXPUNGE removes everything marked \Deleted in the folder, not just `remove`, so an edit that
  // only adds items leaves it out.
  ok = ok && (remove.empty() || client.Expunge().has_value());
  (void)client.Logout();
  return ok;
}

}  // namespace kvr::e2e
