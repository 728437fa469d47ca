// A scriptable IMAP4rev1 server for tests and the demo. It holds mailboxes
// in memory (one copy of the loaded description per user), speaks one of
// three dialects, records a transcript of the commands it received, and can
// inject faults. Each connection is served by its own thread; the mailbox
// state is shared by all connections of a user and guarded by one mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace kvr::testserver {

enum class Dialect {
  kKerio,        // LIST (X-ALL) adds the folder flags (\Keriocalendar ...)
  kCommunigate,  // LIST (CLASS) adds ("IPF.Contact")-style class sublists
  kZykora,       // ZYKSTART / ZYKLIST / ZYKSETTYPE; CREATE makes untyped folders
};
Result<Dialect> ParseDialect(const std::string& name);  // kerio|communigate|zykora

struct FolderSpec {
  std::string name;                       // UTF-8 path, delimiter included
  std::vector<std::string> flags;         // kerio: extra LIST (X-ALL) flags
  std::vector<std::string> classes;       // communigate: sublists with a quoted class
  std::vector<std::string> atom_classes;  // communigate: sublists with an unquoted class
  std::optional<std::uint32_t> fuid;      // zykora: assigned when absent
  std::optional<std::uint32_t> fuserid;   // zykora: Options::fuserid when absent
  std::string ftype;                      // zykora: empty = no FTYPE attribute
  // UIDVALIDITY; by default a fixed number per folder position, the same
  // for every server started from one description.
  std::optional<std::uint32_t> uidvalidity;
};

struct MessageSpec {
  std::string folder;
  std::string data;  // raw RFC 5322 bytes
  std::vector<std::string> flags;
  std::string internal_date;  // "dd-Mon-yyyy hh:mm:ss +zzzz"; empty = default
};

struct MailboxSet {
  std::string delimiter = "/";
  std::vector<FolderSpec> folders;
  std::vector<MessageSpec> messages;
};

// Reads a mailbox description. One directive per line, '#' starts a comment,
// tokens are separated by blanks and may be double-quoted (backslash escapes):
//   delimiter /
//   folder "Calendar" flags=\Keriocalendar class=IPF.Appointment fuid=5 fuserid=12 ftype=EVENTS
//   folder "Contacts" class-atom=IPF.Contact uidvalidity=42
//   message "Calendar" file=event1.eml flags=\Seen date="01-Jan-2024 10:00:00 +0000"
// flags/class values may be repeated or comma-separated; file= paths are
// relative to the description's directory and read byte for byte.
Result<MailboxSet> LoadDescription(const std::string& path);

// One injected fault. `command` is the upper-case command name
// ("SELECT", "UID SEARCH", "APPEND", "ZYKSETTYPE" ...); `match`, when not
// empty, must occur in the command's text (for DROP and STALL of APPEND: in
// its first line); `occurrence` 0 = every matching command, N = only the
// N-th matching one. Replies:
//   NO, BAD  the command completes so, with `text`
//   DROP     the connection is closed after `after` of the command's untagged
//            responses went out (an APPEND: before its literal is read)
//   STALL    the server stops answering and reading after `after` untagged
//            responses, until it is stopped (an APPEND: its literal is never
//            read, so a large one fills the socket buffers)
//   HUGE     a FETCH is answered by one response announcing a 5 GB literal,
//            8 MiB of it, then the connection is closed
struct Fault {
  std::string command;
  std::string match;
  int occurrence = 0;
  std::string reply = "NO";
  std::string text = "Injected failure";
  int after = 0;
};
// "COMMAND[#N][ MATCH]=NO|BAD[:TEXT]", "COMMAND[#N][ MATCH]=DROP|STALL[:AFTER]",
// "FETCH=HUGE", e.g. "APPEND=NO", "SELECT Work=NO:gone", "UID SEARCH#2=BAD",
// "FETCH=DROP:34", "APPEND#3=STALL".
Result<Fault> ParseFault(const std::string& fault_text);

struct Options {
  Dialect dialect = Dialect::kZykora;
  std::string listen = "127.0.0.1";
  std::uint16_t port = 0;                    // plain (+STARTTLS with a cert); 0 = pick
  bool plain = true;                         // open the plain listener
  bool implicit_tls = false;                 // also open a TLS-from-the-first-byte listener
  std::uint16_t tls_port = 0;                // its port; 0 = pick
  MailboxSet mailboxes;                      // copied for every user at first use
  std::map<std::string, std::string> users;  // login name -> password
  // Admins (name -> password) that may log in for any user with
  // AUTHENTICATE PLAIN (the user as authorization identity); any admin
  // announces AUTH=PLAIN. `sasl_ir` announces SASL-IR (RFC 4959): the
  // response may come in the command; it always may come after "+".
  std::map<std::string, std::string> admins;
  bool sasl_ir = false;
  // CAPABILITY list; empty = "IMAP4rev1 LITERAL+ ID" plus UIDPLUS with
  // `uidplus` plus STARTTLS on a plain connection when a certificate is
  // configured. Given explicitly it is used as is (UIDPLUS added with
  // `uidplus` when missing; STARTTLS only honoured with a certificate, dropped
  // after the upgrade; LOGINDISABLED makes LOGIN fail and is dropped after
  // STARTTLS).
  std::vector<std::string> capabilities;
  // UIDPLUS (RFC 4315): announced, and UID EXPUNGE <uid-set> removes the
  // \Deleted messages of the set only. Without it UID EXPUNGE is an unknown
  // command. APPEND answers [APPENDUID ...] either way.
  bool uidplus = false;
  bool greeting_capability = true;  // greeting carries [CAPABILITY ...]
  bool login_capability = true;     // LOGIN's OK carries [CAPABILITY ...]
  // What follows "* ID " in the reply, e.g. ("name" "Kerio Connect") or NIL;
  // empty = the dialect's default; "-" = no untagged ID response at all.
  std::string id_reply;
  std::string cert_file, key_file;  // PEM; enable STARTTLS / implicit TLS
  std::string transcript_file;      // appended; empty = memory only
  std::vector<Fault> faults;
  int drop_after = -1;  // close a connection after N responses
  std::chrono::milliseconds greeting_delay{0};
  std::string malformed_command;      // answer it with a malformed response
  bool flag_update_in_fetch = false;  // a FETCH of bodies sends a flags-only response first
  std::uint32_t fuserid = 1;          // owner number of zykora folders
  int rcvbuf = 0;                     // fixed socket receive buffer; 0 = the system's
};

// A message as stored, for inspection by tests.
struct StoredMessage {
  std::uint32_t uid = 0;
  std::string data;
  std::vector<std::string> flags;
  std::string internal_date;
};

struct StoredFolder {
  std::string name;
  std::uint32_t fuid = 0;
  std::uint32_t fuserid = 0;
  std::string ftype;
};

class Server {
 public:
  // Loads nothing from disk beyond the certificate; binds, listens and
  // starts accepting.
  static Result<std::unique_ptr<Server>> Start(Options options);
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  std::uint16_t tls_port() const { return tls_port_; }
  // Closes the listeners and every connection, waits for their threads.
  void Stop();

  // Everything recorded so far: one line per command ("C<n> <tag> <command>",
  // literals as {n}, LOGIN's password as ***), "S<n> <tag> OK|NO|BAD ..." for
  // completions, and the bytes of every appended message.
  std::string Transcript() const;
  std::size_t Connections() const;  // accepted so far

  // Inspection and set-up of a user's mailboxes (created from the
  // description on first use).
  std::vector<StoredFolder> Folders(const std::string& user) const;
  std::vector<StoredMessage> Messages(const std::string& user, const std::string& folder) const;
  // Appends a message directly (no connection needed); returns its UID.
  Result<std::uint32_t> AddMessage(const std::string& user, const MessageSpec& message);
  Result<void> AddFolder(const std::string& user, const FolderSpec& folder);
  // Removes the message `uid` of `folder`, as another client's expunge
  // would; connections that have the folder selected are not told.
  Result<void> RemoveMessage(const std::string& user, const std::string& folder, std::uint32_t uid);
  // Whole messages (BODY[], BODY.PEEK[], RFC822) sent in FETCH responses so
  // far, over all connections.
  std::uint64_t MessagesSent() const;

  struct Impl;

 private:
  Server() = default;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::uint16_t tls_port_ = 0;
};

}  // namespace kvr::testserver
