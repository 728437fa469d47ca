// Helpers of the end-to-end migration tests: kvr-testserver processes, runs
// of the kvr binary, mailbox descriptions, and a look at the target through
// IMAP.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.h"
#include "support/raw_items.h"
#include "support/run_program.h"

namespace kvr::e2e {

namespace fs = std::filesystem;

inline constexpr char kUser[] = "u1@example.com";
inline constexpr char kPass[] = "pw-one";

void WriteFile(const fs::path& p, std::string_view bytes);
using test::ReadFile;
using testserver::BodyOf;
using testserver::Lines;
using testserver::Md5Hex;
using testserver::SourceRef;

// A fresh scratch directory, removed at the end.
struct TempDir : test::TempDir {
  TempDir() : test::TempDir("kvr-e2e") {}
};

// A mailbox description for kvr-testserver. Items are copied next to it.
class Mailboxes {
 public:
  // `dialect` decides how folder types are written: kerio flags,
  // communigate classes, zykora FTYPE ("" = untyped).
  explicit Mailboxes(std::string dialect) : dialect_(std::move(dialect)) {}
  // `type` is one of EVENTS, CONTACTS, TASKS, NOTES, or "" for none.
  // `uidvalidity` as the server gives it; by default the same number for
  // every server started from a description with this folder at this place.
  Mailboxes& Folder(const std::string& name, const std::string& type,
                    std::optional<std::uint32_t> uidvalidity = {});
  // An item from the fixture directory, or given bytes.
  Mailboxes& Fixture(const std::string& folder, const std::string& file);
  Mailboxes& Bytes(const std::string& folder, const std::string& bytes);
  // Writes the description and its items under `dir`; returns its path.
  fs::path Write(const fs::path& dir, const std::string& name) const;

 private:
  std::string dialect_;
  std::vector<std::string> lines_;
  std::vector<std::pair<std::string, std::string>> files_;  // name -> bytes
};

std::string Fixture(const std::string& file);  // bytes of tests/data/importer/<file>

// A kvr-testserver process, stopped (SIGTERM) and reaped on destruction.
class ServerProcess {
 public:
  // `dialect` kerio|communigate|zykora; `extra` more options.
  ServerProcess(const fs::path& dir, const std::string& name, const std::string& dialect,
                const fs::path& mailboxes, std::vector<std::string> extra = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool ok() const { return port_ != 0; }
  int port() const { return port_; }
  int tls_port() const { return tls_port_; }
  std::string Transcript() const { return ReadFile(transcript_); }
  // The transcript once it holds `text`, or as it is when the wait bound
  // passed: a LOGOUT that kvr does not wait for is recorded on the
  // server's own time.
  std::string TranscriptWith(const std::string& text) const;
  std::string Uri() const { return "imap://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int tls_port_ = 0;
  fs::path transcript_;
};

struct KvrResult {
  int status = -1;
  std::string out;
  std::string err;
  std::string info;   // the INFO log series
  std::string warn;   // the WARN log series
  std::string error;  // the ERROR log series
};

// Runs kvr with `args` plus "-w <work>" in `work`, with `env` added to the
// environment.
KvrResult RunKvr(const fs::path& work, std::vector<std::string> args,
                 const std::map<std::string, std::string>& env = {});

// A configuration file for two servers on 127.0.0.1: each section with its
// port and then its `source_lines` / `target_lines`, then `rest` (further
// sections).
std::string ServersConfig(int source_port, int target_port, const std::string& rest,
                          const std::string& source_lines = "", const std::string& target_lines = "");

// kvr -o against the two servers for kUser with every PIM type; with
// `pipeline` false through a configuration file that turns the pipelined
// transfer off.
KvrResult MigrateOnce(const fs::path& work, const ServerProcess& src, const ServerProcess& dst,
                      bool pipeline = true);

// What the target holds, read over IMAP (as kUser unless another login is
// given).
struct TargetItem {
  std::uint32_t uid = 0;
  std::vector<std::string> flags;
  std::string data;
  bool Deleted() const;
};
std::map<std::string, std::string> TargetFolderTypes(int port);  // path -> FTYPE atom or ""
// Changes `folder` on the (source) server at `port` as a mail client
// would: appends the raw items `add` (they get new UIDs) and expunges the
// items with the UIDs `remove`. Returns whether every command succeeded.
bool EditFolder(int port, const std::string& folder, const std::vector<std::string>& add,
                const std::vector<std::uint32_t>& remove = {});
std::vector<TargetItem> TargetItems(int port, const std::string& folder, const std::string& user = kUser,
                                    const std::string& pass = kPass);

}  // namespace kvr::e2e
