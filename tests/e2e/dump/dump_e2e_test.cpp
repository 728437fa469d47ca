// Dump and load as an administrator runs them: the kvr binary against a
// kvr-testserver process, and the round trip from the test server through
// dump files into a folder of the suite's Dovecot and back.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "imap/client.h"
#include "support/files.h"
#include "support/run_program.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// These paths come from macros that have to be defined when the file is compiled. The tests append
// names to `kData`, `kDovecot` and `kCa` with a leading slash, so the macros need no trailing one.
const std::string kBinary = KVR_BINARY;
const std::string kServer = KVR_TESTSERVER;
const std::string kData = KVR_DUMPER_DATA;
const std::string kDovecot = KVR_DOVECOT_DIR;
const std::string kCa = KVR_TEST_CA_DIR;

// Dovecot's account (scripts/dovecot-start); the test server gets the same.
constexpr char kUser[] = "u1@example.com";
// FailuresEndTheProcessWithTheirStatus searches kvr's whole output for this value, so it must not
// be a word that an ordinary message contains.
constexpr char kPass[] = "secret";
// Regex for the timestamp in front of a log line, trailing blank included; it matches "2024/01/31
// 09:05:00 ". It is a char array, so wrap it in std::string before joining it to a literal.
constexpr char kDated[] = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// The names a dump of the fixture gives one user.
const std::vector<std::string> kDumpNames = {"-NOTES0.eml",    "-NOTES1.eml",    "-CONTACTS2.eml",
                                             "-CONTACTS4.eml", "-CONTACTS5.eml", "-TASKS6.eml",
                                             "-EVENTS7.eml"};

using kvr::test::ReadFile;

// Fixes the name prefix so that a test can write `TempDir dir;`. The tests declare it before their
// ServerProcess: destruction runs in reverse, so the server is stopped while the directory object
// still exists.
struct TempDir : kvr::test::TempDir {
  TempDir() : kvr::test::TempDir("kvr-dump-e2e") {}
};

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before a test starts the next process. Binary mode keeps CRLF line ends as given.
void WriteFile(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A kvr-testserver process, stopped with SIGTERM at the end.
class ServerProcess {
 public:
  // Starts the server and blocks until it has announced its port or about 30 seconds have passed.
  // A constructor cannot use ASSERT, so failure shows as an empty port(), which callers check
  // before they go on.
  ServerProcess(const fs::path& dir, const std::vector<std::string>& args) {
    const fs::path port_file = dir / "server.port";
    std::vector<std::string> words = {kServer, "--port-file", port_file.string()};
    words.insert(words.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      // Standard input and output go to /dev/null; standard error stays shared, so what the server
      // writes there appears among the test's output.
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      // execv wants a null-terminated array of mutable char pointers. They point into the strings
      // of `words`, which must therefore not change after this.
      std::vector<char*> argv;
      for (std::string& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // The server writes its port file once it listens.
    for (int i = 0; i < 600 && port_.empty(); ++i) {
      std::string text = ReadFile(port_file);
      // "PORT 14300\n" has its newline at index 10, so substr(5, 5) yields "14300". Text that does
      // not start with "PORT " leaves `port_` empty and the loop goes on.
      if (text.rfind("PORT ", 0) == 0) port_ = text.substr(5, text.find('\n') - 5);
      // 600 rounds of 50 ms bound the wait at about 30 seconds, which is also how long a server
      // that failed to start is waited for.
      if (port_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~ServerProcess() {
    // After a failed fork `pid_` is -1, and kill(-1, ...) would signal every process this user may
    // signal, so nothing may be sent then.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // A server that outlives SIGTERM fails the test, but not fatally: a destructor cannot use
    // ASSERT, and the process still has to be killed and reaped below.
    if (!kvr::test::AwaitExit(pid_, kvr::test::Deadline())) {
      ADD_FAILURE() << "kvr-testserver " << pid_ << " still ran " << kvr::test::kWaitBound.count()
                    << " s after SIGTERM; killed";
      kvr::test::KillAndReap(pid_);
    }
  }
  const std::string& port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::string port_;
};

using RunResult = kvr::testserver::ProgramResult;

// Runs kvr with `args` in `cwd`.
RunResult RunKvr(const std::vector<std::string>& args, const fs::path& cwd) {
  std::vector<std::string> words = {kBinary};
  words.insert(words.end(), args.begin(), args.end());
  // The program runs in `cwd`, so relative arguments such as "users.csv" resolve there, and the
  // tests look for the dump_ directories and the log beneath it.
  return kvr::testserver::RunProgram(words, cwd, cwd);
}

// Every file under the dump directories of `dir`: "<dump dir>/<name>" -> bytes.
std::map<std::string, std::string> DumpFiles(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& d : fs::directory_iterator(dir)) {
    // rfind with position 0 is a prefix test. It leaves out the log directory and the tests' own
    // input directories, which share the parent with the dumps.
    if (!d.is_directory() || d.path().filename().string().rfind("dump_", 0) != 0) continue;
    for (const auto& f : fs::directory_iterator(d.path())) {
      out[d.path().filename().string() + "/" + f.path().filename().string()] = ReadFile(f.path());
    }
  }
  return out;
}

// File names (without directory) of `files` that belong to `user`.
std::vector<std::string> NamesOf(const std::map<std::string, std::string>& files, const std::string& user) {
  std::vector<std::string> out;
  for (const auto& [path, bytes] : files) {
    std::string name = path.substr(path.find('/') + 1);
    if (name.rfind(user + "-", 0) == 0) out.push_back(name.substr(user.size()));
  }
  // The map is ordered by dump directory first; sorting the bare names makes the result
  // independent of how they are spread over directories.
  std::sort(out.begin(), out.end());
  return out;
}

// Takes a copy, so the constant `kDumpNames`, which is listed by item number, can be compared with
// the alphabetical result of NamesOf.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::string LogText(const fs::path& log_dir) {
  std::string all;
  // directory_iterator throws on a missing directory. Returning an empty text instead lets the
  // caller's expectation fail with a readable message.
  if (!fs::is_directory(log_dir)) return all;
  for (const auto& e : fs::directory_iterator(log_dir)) {
    // is_regular_file follows links, hence the second check: a link to a log in the same directory
    // would otherwise add its text twice.
    if (e.is_regular_file() && !e.is_symlink()) all += ReadFile(e.path());
  }
  return all;
}

// `mailboxes` is a file name below `kData`; `users` holds "name:password" pairs, and each gets a
// --user option of its own.
std::vector<std::string> ServerArgs(const std::string& dialect, const std::string& mailboxes,
                                    const std::vector<std::string>& users) {
  std::vector<std::string> args = {"--dialect", dialect, "--mailboxes", kData + "/" + mailboxes};
  for (const auto& u : users) {
    args.push_back("--user");
    args.push_back(u);
  }
  return args;
}

// Source, target and log level for a run of kvr. Most dump tests name the test server as the
// target too; the round trip passes Dovecot instead.
std::vector<std::string> Uris(const std::string& source_port, const std::string& target) {
  return {"-s", "imap://127.0.0.1:" + source_port, "-d", target, "-l", "INFO"};
}

TEST(DumpE2ETest, CsvOfTwoUsersGivesEachAFullyNumberedDump) {
  TempDir dir;
  ServerProcess server(dir.path(),
                       ServerArgs("kerio", "kerio.txt", {"u1@example.com:secret", "u2@example.com:other"}));
  ASSERT_FALSE(server.port().empty());
  fs::create_directory(dir.path() / "run");
  // The second line has a quoted name and a blank before the password. The server knows that
  // password as "other", so the login works only if quotes and blank are stripped.
  WriteFile(dir.path() / "run/users.csv", "u1@example.com,secret\n\"u2@example.com\", other\n");

  std::vector<std::string> args = {"--dump", "-f", "users.csv"};
  for (auto& a : Uris(server.port(), "imap://127.0.0.1:" + server.port())) args.push_back(a);
  RunResult r = RunKvr(args, dir.path() / "run");

  // One contact of each user does not decode: not all was dumped.
  ASSERT_EQ(r.status, 3) << r.out << r.err;
  for (const char* user : {"u1@example.com", "u2@example.com"}) {
    EXPECT_THAT(r.out,
                ContainsRegex(std::string("\\[") + user +
                              "\\] Dump summary: [0-9]+ items in [0-9]+ folders: [0-9]+ written, 1 failed "
                              "\\(in dump_[0-9]{14}\\), [0-9.]+ s\n"));
  }
  const auto files = DumpFiles(dir.path() / "run");
  // The expected names jump from 2 to 4: the contact that does not decode uses up number 3 without
  // leaving a file.
  EXPECT_EQ(NamesOf(files, "u1@example.com"), Sorted(kDumpNames));
  EXPECT_EQ(NamesOf(files, "u2@example.com"), Sorted(kDumpNames));
  // Catches files that belong to neither user, which NamesOf would silently pass over.
  EXPECT_EQ(files.size(), 2 * kDumpNames.size());
  for (const auto& [path, bytes] : files) {
    if (path.ends_with("-NOTES0.eml")) {
      EXPECT_EQ(bytes, ReadFile(kData + "/items/note1.eml"));
    }
    if (path.ends_with("-CONTACTS5.eml")) {
      EXPECT_EQ(bytes, ReadFile(kData + "/expected/multipart.eml"));
    }
  }
  // Two dumps, each announced on standard error with its directory.
  EXPECT_THAT(r.err,
              ContainsRegex(std::string("(^|\n)") + kDated + "Connected successfully to Source server\n"));
  EXPECT_THAT(r.err, ContainsRegex(std::string(kDated) + "Output to: dump_[0-9]{14}\n(.|\n)*" + kDated +
                                   "Output to: dump_[0-9]{14}\n"));
  const std::string log = LogText(dir.path() / "run/log");
  EXPECT_THAT(log, HasSubstr("Dumping PIM of user: u1@example.com"));
  EXPECT_THAT(log, HasSubstr("Dumping PIM of user: u2@example.com"));
  EXPECT_THAT(log, HasSubstr("Failed to decode message in folder Contacts, rsp is: "));
  // The second user's password is an ordinary word, so it is searched for together with a line
  // end. An echoed line of the CSV file would match as well.
  EXPECT_THAT(r.out + r.err + log, Not(HasSubstr("other\n")));
}

TEST(DumpE2ETest, UserNameWithPathPartsIsRefusedAndTheNextUserDumped) {
  TempDir dir;
  ServerProcess server(dir.path(), ServerArgs("communigate", "communigate.txt", {"u1@example.com:secret"}));
  ASSERT_FALSE(server.port().empty());
  // Two levels below the temporary directory, so a name with "../../" still lands inside it: from
  // a/run it leads to "evil" at the top, from a/run/dump_... to "a/evil". The recursive search at
  // the end would find either.
  fs::create_directories(dir.path() / "a/run");
  // The bad name comes first, so the dump of u1 shows that the run went on after refusing it.
  WriteFile(dir.path() / "a/run/users.csv", "../../evil,pw1\nu1@example.com,secret\n");

  std::vector<std::string> args = {"--dump", "-f", "users.csv"};
  for (auto& a : Uris(server.port(), "imap://127.0.0.1:" + server.port())) args.push_back(a);
  RunResult r = RunKvr(args, dir.path() / "a/run");

  ASSERT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Cannot dump user ../../evil: "));
  // The comma right after "0 failed" matters: a refused user has no "(in dump_...)" part because
  // no directory was made for the summary to name.
  EXPECT_THAT(r.out, HasSubstr("[../../evil] Dump summary: 0 items in 0 folders: 0 written, 0 failed, "));
  EXPECT_THAT(r.out,
              ContainsRegex("\\[u1@example.com\\] Dump summary: [0-9]+ items in [0-9]+ folders: [0-9]+ "
                            "written, 1 failed \\(in dump_"));
  EXPECT_THAT(LogText(dir.path() / "a/run/log"), HasSubstr("Cannot dump user ../../evil: "));
  EXPECT_EQ(NamesOf(DumpFiles(dir.path() / "a/run"), "u1@example.com"), Sorted(kDumpNames));
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr("evil"))) << e.path();
  }
}

struct StopCase {
  std::string name;
  std::vector<std::string> args;  // "{port}": a port nobody listens on
  // Matched against standard error. The patterns are anchored at both ends and their wildcard
  // excludes newlines, so one message line must be the entire output.
  std::string err_regex;
  int status;  // 3: the user failed; 1: the command line named no directory
};

TEST(DumpE2ETest, FailuresEndTheProcessWithTheirStatus) {
  TempDir dir;
  // A port that was just free: bind and close.
  const std::string closed = "1";
  // Source and target are the same address, so the dump case and the load case both fail at their
  // first connection.
  const std::vector<std::string> uris = {
      "-s", "imap://127.0.0.1:" + closed, "-d", "imap://127.0.0.1:" + closed, "-l", "INFO"};
  // An existing, empty directory. It passes the checks on --srcdir, so LoadUnreachable gets as far
  // as connecting.
  fs::create_directory(dir.path() / "plain-file-dir");
  WriteFile(dir.path() / "a-file", "x");
  const StopCase cases[] = {
      {"DumpUnreachable",
       {"--dump", "-u", kUser, "-p", kPass},
       std::string("^") + kDated + "Could not connect to source server: [^\n]+\n$",
       3},
      {"LoadMissingDir",
       {"--load", "--srcdir", "nowhere", "--targetfolder", "F", "-u", kUser, "-p", kPass},
       "^The source directory nowhere is not accessible\n$",
       1},
      {"LoadFileAsDir",
       {"--load", "--srcdir", "a-file", "--targetfolder", "F", "-u", kUser, "-p", kPass},
       "^The source directory a-file is not a directory\n$",
       1},
      {"LoadUnreachable",
       {"--load", "--srcdir", "plain-file-dir", "--targetfolder", "F", "-u", kUser, "-p", kPass},
       std::string("^") + kDated + "Could not connect to the target server: [^\n]+\n$",
       3},
  };
  for (const StopCase& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), uris.begin(), uris.end());
    RunResult r = RunKvr(args, dir.path());
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.out << r.err;
    EXPECT_THAT(r.err, ContainsRegex(c.err_regex)) << c.name;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(kPass))) << c.name;
  }
  EXPECT_TRUE(DumpFiles(dir.path()).empty());
}

TEST(DumpE2ETest, LostSourceConnectionEndsTheDumpWithStatusThree) {
  TempDir dir;
  // The second FETCH (the contacts) breaks after one item.
  std::vector<std::string> server_args = ServerArgs("kerio", "kerio.txt", {std::string(kUser) + ":" + kPass});
  server_args.insert(server_args.end(), {"--fail", "FETCH#2=DROP:1"});
  ServerProcess server(dir.path(), server_args);
  ASSERT_FALSE(server.port().empty());
  std::vector<std::string> args = {"--dump", "-u", kUser, "-p", kPass};
  for (auto& a : Uris(server.port(), "imap://127.0.0.1:" + server.port())) args.push_back(a);
  RunResult r = RunKvr(args, dir.path());
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  // Contains no regex metacharacters, so the same text serves as a pattern for standard error and
  // as a plain substring for the log.
  const std::string text =
      "Lost the connection to the source server in folder Contacts: connection closed by the server";
  EXPECT_THAT(r.err, ContainsRegex(std::string(kDated) + text));
  EXPECT_THAT(LogText(dir.path() / "log"), HasSubstr(text));
  // What arrived before the break was written.
  EXPECT_EQ(NamesOf(DumpFiles(dir.path()), kUser),
            (std::vector<std::string>{"-CONTACTS2.eml", "-NOTES0.eml", "-NOTES1.eml"}));
}

TEST(DumpE2ETest, FileThatCannotBeWrittenIsRemoved) {
  TempDir dir;
  // The body alone is 8192 bytes, twice the 4096 that the limit below allows, while the small note
  // has to fit under it.
  const std::string big =
      "Subject: big\r\nContent-Type: text/plain\r\n\r\n" + std::string(8192, 'b') + "\r\n";
  WriteFile(dir.path() / "big.eml", big);
  WriteFile(dir.path() / "small.eml", ReadFile(kData + "/items/note1.eml"));
  // The big message stands between two small ones, so it becomes item 1 and item 2 shows that the
  // dump continues after the failed write.
  WriteFile(dir.path() / "boxes.txt",
            "folder \"Notes\" flags=\\Kerionote\nmessage \"Notes\" file=small.eml\n"
            "message \"Notes\" file=big.eml\nmessage \"Notes\" file=small.eml\n");
  ServerProcess server(dir.path(), {"--dialect", "kerio", "--mailboxes", (dir.path() / "boxes.txt").string(),
                                    "--user", std::string(kUser) + ":" + kPass});
  ASSERT_FALSE(server.port().empty());
  fs::create_directory(dir.path() / "run");
  // Files may grow to 4 KiB; the signal for a larger write is ignored, so
  // the write fails as on a full disk.
  std::vector<std::string> words = {"/bin/bash", "-c",     "ulimit -f 4; trap '' XFSZ; exec \"$0\" \"$@\"",
                                    kBinary,     "--dump", "-u",
                                    kUser,       "-p",     kPass};
  // With `bash -c`, the first word after the script becomes $0, here the kvr binary, and the rest
  // become $@. Words appended here therefore reach kvr as its arguments. The limit and the ignored
  // signal both survive the exec.
  for (auto& a : Uris(server.port(), "imap://127.0.0.1:" + server.port())) words.push_back(a);
  // RunKvr would put the kvr binary first, so the shell is started directly.
  RunResult r = kvr::testserver::RunProgram(words, dir.path() / "run", dir.path() / "run");
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_THAT(r.out,
              ContainsRegex("\\[u1@example.com\\] Dump summary: 3 items in 1 folders: 2 written, 1 failed"));
  EXPECT_THAT(LogText(dir.path() / "run/log"),
              ContainsRegex("Cannot write the dump file dump_[0-9]{14}/u1@example.com-NOTES1.eml: "));
  // NOTES1 is missing altogether: the part written before the limit was removed, and its number
  // was not given to the next item.
  EXPECT_EQ(NamesOf(DumpFiles(dir.path() / "run"), kUser),
            (std::vector<std::string>{"-NOTES0.eml", "-NOTES2.eml"}));
}

TEST(DumpE2ETest, LoadSkipsWhatIsNotARegularFileAndWhatIsTooLarge) {
  TempDir dir;
  ServerProcess server(dir.path(), {"--dialect", "zykora", "--user", std::string(kUser) + ":" + kPass});
  ASSERT_FALSE(server.port().empty());
  const fs::path src = dir.path() / "items";
  fs::create_directory(src);
  WriteFile(src / "u-CONTACTS1.eml", ReadFile(kData + "/items/contact1.eml"));
  // Opening a FIFO for reading blocks until a writer appears, so a load that opened it without
  // checking its type would hang.
  ASSERT_EQ(::mkfifo((src / "u-CONTACTS2.eml").c_str(), 0600), 0);
  // Reading this would never end. The link is judged by its target, a device, and so is skipped.
  fs::create_symlink("/dev/zero", src / "u-CONTACTS3.eml");
  // 1048577 bytes, one more than the 1 MiB that max_item_size = 1 allows in the configuration
  // below.
  WriteFile(src / "u-CONTACTS4.eml", std::string((1u << 20) + 1, 'x'));
  // A link to a regular file is accepted, so the same contact is loaded twice and accounts for the
  // second of the two loaded items.
  fs::create_symlink(src / "u-CONTACTS1.eml", src / "u-CONTACTS5.eml");
  // The server addresses and the size limit come from this file, so this run passes -c and does
  // not use Uris.
  WriteFile(dir.path() / "config.toml",
            "[SourceIMAP.Server]\naddress = \"127.0.0.1\"\nport = " + server.port() +
                "\n[ZykoraIMAP.Server]\naddress = \"127.0.0.1\"\nport = " + server.port() +
                "\n[Migrate]\nmax_item_size = 1\n");
  // The folder exists on a fresh account only after CREATE.
  kvr::imap::ConnectOptions options;
  options.host = "127.0.0.1";
  options.port = server.port();
  auto admin = kvr::imap::Client::Connect(options);
  ASSERT_TRUE(admin.has_value());
  ASSERT_TRUE((*admin)->Login(kUser, kPass).has_value());
  ASSERT_TRUE((*admin)->Create("Restored").has_value());

  RunResult r = RunKvr({"--load", "--srcdir", "items", "--targetfolder", "Restored", "-c", "config.toml",
                        "-u", kUser, "-p", kPass},
                       dir.path());
  // Three of five item files were not loaded.
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_THAT(r.out, ContainsRegex("\\[u1@example.com\\] Load summary: 5 item files: 2 loaded, 3 not loaded "
                                   "\\(into Restored\\), [0-9.]+ s\n"));
  EXPECT_THAT(r.out, HasSubstr("Importing: u-CONTACTS1.eml\n"));
  EXPECT_THAT(r.out, HasSubstr("Skipping: u-CONTACTS2.eml - not a regular file\n"));
  EXPECT_THAT(r.out, HasSubstr("Skipping: u-CONTACTS3.eml - not a regular file\n"));
  EXPECT_THAT(r.out, HasSubstr("Skipping: u-CONTACTS4.eml - larger than max_item_size (1 MiB)\n"));
  EXPECT_THAT(r.out, HasSubstr("Importing: u-CONTACTS5.eml\n"));
  // The count is read from the server over the separate admin session, so it does not depend on
  // kvr's own summary. EXAMINE opens the folder read-only.
  ASSERT_TRUE((*admin)->Examine("Restored").has_value());
  EXPECT_EQ((*admin)->selected()->exists, 2u);
  (void)(*admin)->Logout();
}

std::map<std::string, std::string> DovecotPorts() {
  std::map<std::string, std::string> out;
  std::ifstream in(kDovecot + "/ports");
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first equals sign: "IMAP_PORT=14143" gives the key "IMAP_PORT" and the value
    // "14143". Lines without one are ignored, and a missing file gives an empty map.
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

TEST(DumpE2ETest, RoundTripThroughDovecotIsByteIdentical) {
  if (::access((kDovecot + "/unavailable").c_str(), F_OK) == 0) {
    GTEST_SKIP() << "Dovecot not available here (scripts/dovecot-start said why)";
  }
  auto ports = DovecotPorts();
  ASSERT_FALSE(ports["IMAP_PORT"].empty()) << "no " << kDovecot << "/ports: did the dovecot fixture run?";
  // OpenSSL's default certificate lookup honours this variable. It is set before the first
  // connection to Dovecot, so that the test CA is already in place.
  setenv("SSL_CERT_FILE", (kCa + "/ca.pem").c_str(), 1);

  TempDir dir;
  ServerProcess server(dir.path(), ServerArgs("kerio", "kerio.txt", {std::string(kUser) + ":" + kPass}));
  ASSERT_FALSE(server.port().empty());
  const std::string dovecot = "imap://localhost:" + ports["IMAP_PORT"];

  std::vector<std::string> dump = {"--dump", "-u", kUser, "-p", kPass};
  for (auto& a : Uris(server.port(), dovecot)) dump.push_back(a);
  RunResult dumped = RunKvr(dump, dir.path());
  // The sample's contact without a content type is not dumped.
  ASSERT_EQ(dumped.status, 3) << dumped.out << dumped.err;
  EXPECT_THAT(dumped.out, HasSubstr("items in 4 folders: 7 written, 1 failed"));
  const auto files = DumpFiles(dir.path());
  ASSERT_EQ(files.size(), kDumpNames.size());
  // One user was dumped, so the files share one directory and the first key names it. The size
  // check above guarantees that there is a first key.
  const std::string dump_dir = files.begin()->first.substr(0, files.begin()->first.find('/'));

  // A folder of its own on the shared Dovecot.
  const std::string folder = "Restored-" + std::to_string(::getpid()) + "-" +
                             std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  kvr::imap::ConnectOptions options;
  options.host = "localhost";
  options.port = ports["IMAP_PORT"];
  auto admin = kvr::imap::Client::Connect(options);
  ASSERT_TRUE(admin.has_value()) << admin.error();
  ASSERT_TRUE((*admin)->Login(kUser, kPass).has_value());
  ASSERT_TRUE((*admin)->Create(folder).has_value());

  std::vector<std::string> load = {"--load", "--srcdir", dump_dir, "--targetfolder", folder, "-u",
                                   kUser,    "-p",       kPass};
  for (auto& a : Uris(server.port(), dovecot)) load.push_back(a);
  RunResult loaded = RunKvr(load, dir.path());
  // Status 0 here, unlike the dump: the contact that failed left no file, so there is nothing the
  // load has to leave out.
  ASSERT_EQ(loaded.status, 0) << loaded.out << loaded.err;
  std::string expected_out;
  std::vector<std::string> expected_items;
  for (const auto& [path, bytes] : files) {  // byte order of the names
    // The lines are joined into one text and searched for as a whole, so their order counts and
    // nothing may be printed between them.
    expected_out += "Importing: " + path.substr(path.find('/') + 1) + "\n";
    expected_items.push_back(bytes);
  }
  EXPECT_THAT(loaded.out, HasSubstr(expected_out));

  ASSERT_TRUE((*admin)->Examine(folder).has_value());
  std::vector<std::string> fetched;
  // PEEK leaves the \Seen flag alone. The messages are expected in ascending UID order, which is
  // the order in which the load appended them.
  auto done = (*admin)->UidFetch("1:*", "BODY.PEEK[]", [&](kvr::imap::Response& r) {
    auto body = kvr::imap::FetchBody(r);
    // A body that FetchBody does not return is looked up in the parsed response. The item is named
    // BODY[] there, since IMAP servers answer BODY.PEEK[] without the PEEK.
    if (!body) {
      auto view = kvr::imap::ParseFetch(r);
      if (view) {
        if (const kvr::imap::Value* v = view->Item("BODY[]"); v && v->IsString()) body = v->text;
      }
    }
    // Copies the bytes into a string of the test's own, which stays valid after the callback has
    // returned.
    if (body) fetched.emplace_back(*body);
  });
  ASSERT_TRUE(done.has_value()) << done.error();
  // Compares count, order and every byte, so a lost, doubled, reordered or altered item fails the
  // test.
  EXPECT_EQ(fetched, expected_items);
  (void)(*admin)->Logout();
}

}  // namespace
