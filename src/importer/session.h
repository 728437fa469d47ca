// A session is what the migration, the verification, the dump and the load
// share: the two servers of one user (source and target) and, step by step,
// their connections, the source's identity, the parsers of both sides and
// the folders each side holds. The steps log as the migration logs them and
// raise (logger::Failure; LoginRefused for a refused login) when they cannot
// go on; a source that is not supported ends the process (logger::Fatal).
//
// A session belongs to one thread at a time. A fresh one holds no
// connection and may be copied freely.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "imap/throttle.h"
#include "importer/settings.h"
#include "logger/logger.h"
#include "mime/message.h"
#include "parsers/folder.h"
#include "parsers/parser.h"
#include "zykimap/connection.h"

namespace kvr::importer {

struct EmailAccount {
  std::string email;     // login name on both servers
  std::string shown;     // email as log lines show it: control bytes escaped
  std::string password;  // never logged
};

// One server of the session and, once connected, its connection.
struct Endpoint {
  ServerAddress address;
  std::shared_ptr<zykimap::Connection> client;
  // What paces the connection's reads and writes (null: nothing).
  imap::Throttle* read_throttle = nullptr;
  imap::Throttle* write_throttle = nullptr;

  // Opens the connection (see ServerAddress::tls; certificates verified
  // against the system trust store and the host name) and keeps it in
  // `client`. Reads and writes give up after `idle_timeout` without
  // progress (0: never); literals over `drop_literals_over` bytes are read
  // off the wire and dropped (0: none). Logs nothing; returns the failure.
  Result<void> Connect(std::chrono::seconds idle_timeout, std::uint64_t drop_literals_over = 0);
};

// The limits of [Network] max_bytes_per_second, one for the whole process:
// every session's source connections read through the first, every target
// connection writes through the second. A session sets their rate from its
// settings when it is made.
imap::Throttle& SourceReads();
imap::Throttle& TargetWrites();

// Raised when a server did not accept the login (NO or BAD to LOGIN, or
// LOGIN disabled): the same password cannot succeed later, and trying it
// again may lock the account on servers that count failures.
class LoginRefused : public logger::Failure {
 public:
  using logger::Failure::Failure;
};

// Version of the target's extension protocol this program speaks.
inline constexpr std::string_view kZykProtocolVersion = "10.1.0";

class Session {
 public:
  explicit Session(const Settings& settings);

  const Settings& settings() const { return settings_; }

  // The user worked for; log lines name account().shown.
  void SetAccount(std::string email, std::string password);
  const EmailAccount& account() const { return account_; }

  Endpoint& source() { return source_; }
  const Endpoint& source() const { return source_; }
  Endpoint& target() { return target_; }
  const Endpoint& target() const { return target_; }

  // Connect the source, the target, or both in that order, logging each
  // step. Raise on failure.
  void ConnectSource();
  void ConnectTarget();
  void ConnectBoth();

  // Reads the source's ID reply and keeps its kind, product and version.
  // Returns the text that rules the source out for every user (no ID, a
  // product not supported, a version too old); raises when ID fails on
  // this connection only. `behind`, when given, runs once ID is sent and
  // before its reply is read (see zykimap::Connection::GetID).
  std::optional<std::string> IdentifySource(const std::function<void()>& behind = {});
  // IdentifySource, ending the process with the text that rules it out.
  void DetectSource();
  // "kerio" or "communigate" once identified.
  const std::string& source_kind() const { return source_kind_; }
  // The product name and version of the ID reply.
  const std::string& source_product() const { return source_product_; }
  const std::string& source_version() const { return source_version_; }

  // The source parser for the identified kind (none for another kind) and
  // the target's parser.
  void ChooseParsers();
  void ChooseSourceParser();
  // Replaces the source parser, e.g. to wrap its conversions.
  void set_source_parser(std::shared_ptr<parsers::Parser> parser) { source_parser_ = std::move(parser); }
  const std::shared_ptr<parsers::Parser>& source_parser() const { return source_parser_; }
  const std::shared_ptr<parsers::Parser>& target_parser() const { return target_parser_; }

  // Logs in as the account on `side` (source() or target()) unless it is
  // logged in already: LOGIN with the account's password, or, when the
  // server has an admin, AUTHENTICATE PLAIN as the admin acting for the
  // account. Raises on failure.
  void LogIn(Endpoint& side);
  // The same login sent without waiting (imap::Client::BeginLogin,
  // BeginAuthenticatePlain): its tag, or why it was not sent.
  Result<std::string> BeginLogIn(Endpoint& side);
  // The outcome of a login begun on `side` (BeginLogIn), or, when it could
  // not be sent ahead, LogIn. Raises on failure.
  void FinishLogIn(Endpoint& side, const Result<std::string>& begun);
  // Raises the failed login on `side`: LoginRefused when the server
  // refused it, else logger::Failure.
  [[noreturn]] void RaiseLoginFailure(const Endpoint& side, const kvr::Error& error) const;

  // The source's folders into source_folders(); raises on failure. The
  // folders [Migrate] include and exclude leave out are not held there but
  // in excluded_folders().
  void ReadSourceFolders();
  // Source folders left out by the filters: {path, type}, in listing order
  // per type.
  const std::vector<std::pair<std::string, std::string>>& excluded_folders() const {
    return excluded_folders_;
  }
  // ZYKSTART, then the target's folders into target_folders(); raises on
  // failure. `pipelined` sends both before reading either reply.
  // `before_outcome`, when given, runs once both are sent and before
  // ZYKSTART's outcome is looked at (a pipelined LOGIN ahead of them is
  // read there).
  void StartTarget(bool pipelined, const std::function<void()>& before_outcome = {});

  parsers::FolderMap& source_folders() { return source_folders_; }
  const parsers::FolderMap& source_folders() const { return source_folders_; }
  parsers::FolderMap& target_folders() { return target_folders_; }
  const parsers::FolderMap& target_folders() const { return target_folders_; }
  // The type under which the target lists exactly `path`, or "".
  std::string TargetTypeOf(std::string_view path) const;

  // The source parser's conversion for `type` ("NOTES", "TASKS", "EVENTS",
  // else contacts).
  mime::Decoded Convert(std::string_view type, const parsers::FetchedItem& item) const;

  // Raises the failure of a lost connection to `side` (found broken after
  // a failed command) while working in folder `path`.
  void CheckConnection(const Endpoint& side, const std::string& path) const;

 private:
  // Moves the source folders the filters leave out to excluded_folders_.
  void LeaveOutFiltered();
  // Warns that LOGIN will go in clear when `side`'s connection is plain.
  void WarnIfPlain(const Endpoint& side) const;
  // The admin's password of `side` (read from its file), or why not.
  static Result<std::string> AdminPassword(const Endpoint& side);

  Settings settings_;
  EmailAccount account_;
  Endpoint source_;
  Endpoint target_;
  std::string source_kind_;
  std::string source_product_;
  std::string source_version_;
  std::shared_ptr<parsers::Parser> source_parser_;
  std::shared_ptr<parsers::Parser> target_parser_;
  parsers::FolderMap source_folders_;
  std::vector<std::pair<std::string, std::string>> excluded_folders_;
  parsers::FolderMap target_folders_;
};

}  // namespace kvr::importer
