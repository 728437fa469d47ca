// The files kvr writes hold the user's data or name the user: log lines,
// reports, the delta state, dumped items. Each is created owner-only through
// the kvr binary under the usual umask 022, which leaves files 0644 and
// directories 0755 unless the program asks for less.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <regex>

#include "e2e_support.h"

namespace kvr::e2e {
namespace {

// Sets the umask for the life of the object, then puts the old one back.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t old_;
};

// "0644": a failure shows the modes as they are written.
std::string Octal(fs::perms mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & fs::perms::all));
  return text;
}

TEST(PrivateFiles, EveryFileWithTheUsersDataIsOwnerOnly) {
  const Umask umask(022);
  TempDir tmp;
  Mailboxes m("kerio");
  m.Folder("Contacts", "CONTACTS").Fixture("Contacts", "contact-alice.eml");
  m.Folder("Calendar", "EVENTS").Fixture("Calendar", "event-standup.eml");
  ServerProcess src(tmp.path(), "src", "kerio", m.Write(tmp.path(), "src"));
  ServerProcess dst(tmp.path(), "dst", "zykora", Mailboxes("zykora").Write(tmp.path(), "dst"));
  ASSERT_TRUE(src.ok() && dst.ok());
  const fs::path work = tmp.path() / "work";
  fs::create_directories(work);
  // DEBUG: the TRACE series is written as well.
  WriteFile(work / "config.toml",
            ServersConfig(src.port(), dst.port(),
                          "[Migrate]\ncontacts = true\nevents = true\n[Log]\nlevel = \"DEBUG\"\n"));
  // The dump directory is made in the current directory, which RunKvr sets
  // to the working directory. Each run starts with an empty log directory,
  // so the log files checked are those of the last run.
  for (const char* mode : {"--dump", "-o", "--verify"}) {
    KvrResult r = RunKvr(work, {mode, "-c", "config.toml", "-u", kUser, "-p", kPass});
    ASSERT_EQ(r.status, 0) << mode << "\n" << r.out << r.err << r.error;
  }

  constexpr char kFile[] = "0600";
  constexpr char kDirectory[] = "0700";
  struct Kind {
    const char* name;
    std::string path;  // a regular expression for the path in the working directory
    const char* mode;
  };
  const std::string user = std::regex_replace(kUser, std::regex("\\."), "\\.");
  const Kind kinds[] = {
      {"INFO log", "log/[^/]+\\.INFO\\.[0-9]{20}\\.log", kFile},
      {"TRACE log", "log/[^/]+\\.TRACE\\.[0-9]{20}\\.log", kFile},
      {"report", "reports/" + user + "\\.json", kFile},
      {"verify report", "reports/" + user + "\\.verify\\.json", kFile},
      {"reports directory", "reports", kDirectory},
      {"delta state", "state/" + user + "\\.json", kFile},
      {"state directory", "state", kDirectory},
      {"dumped contact", "dump_[0-9]{14}/" + user + "-CONTACTS[0-9]+\\.eml", kFile},
      {"dumped event", "dump_[0-9]{14}/" + user + "-EVENTS[0-9]+\\.eml", kFile},
      {"dump directory", "dump_[0-9]{14}", kDirectory},
  };
  std::map<std::string, std::string> found;  // path in the working directory -> mode
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(work)) {
    const fs::file_status st = fs::symlink_status(e.path());
    if (fs::is_symlink(st)) continue;  // the log's links to the newest file of each level
    const std::string path = e.path().lexically_relative(work).string();
    found[path] = Octal(st.permissions());
    // Whatever the table names or not: no file kvr made is readable by others.
    if (fs::is_regular_file(st) && path != "config.toml") {
      EXPECT_EQ(found[path], kFile) << path;
    }
  }
  for (const Kind& kind : kinds) {
    const std::regex pattern(kind.path);
    int matched = 0;
    for (const auto& [path, mode] : found) {
      if (!std::regex_match(path, pattern)) continue;
      ++matched;
      EXPECT_EQ(mode, kind.mode) << kind.name << ": " << path;
    }
    EXPECT_GT(matched, 0) << "no " << kind.name << " in " << work;
  }
}

}  // namespace
}  // namespace kvr::e2e
