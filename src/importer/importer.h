// The Importer migrates one user from a Kerio Connect or CommuniGate Pro
// source to the Zykora target: it holds both endpoints, the account, the
// kind of the source, one parser per side, the folders of each side and the
// configuration it was built from.
//
// An Importer belongs to one migration (one thread). A freshly built one
// holds no connection and may be copied freely; the one-time mode copies one
// per user. Failures that abandon the user's migration are raised with
// logger::Panic (logger::Failure); detection failures end the process with
// logger::Fatal; item and folder problems are logged and skipped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "importer/copy_index.h"
#include "parsers/folder.h"
#include "parsers/parser.h"
#include "report/report.h"
#include "zykimap/custom_client.h"

namespace kvr::importer {

struct EmailAccount {
  std::string Email;     // login name on both servers; shown in log lines
  std::string Password;  // never logged
};

// Defaults of the settings [Network] idle_timeout (seconds) and [Migrate]
// max_item_size (MiB).
inline constexpr std::int64_t kDefaultIdleTimeout = 300;
inline constexpr std::int64_t kDefaultMaxItemSize = 512;

// One server endpoint and, once connected, its connection.
struct ServerIMAP {
  std::string Address;
  std::string Port;  // decimal text
  std::shared_ptr<zykimap::CustomClient> Client;
  std::string Name;     // source: product name from the ID reply
  std::string Version;  // source: the version text compared with the minimum
  std::string Type;     // not filled in; the source kind is Importer::Type
  bool IsSecureConnection = false;
  // Seconds a read or write may go without progress before the connection
  // counts as lost; 0: no limit.
  std::int64_t IdleTimeout = kDefaultIdleTimeout;
  // Literals (items) larger than this many bytes are read off the wire and
  // dropped; 0: no limit. Set on the source only.
  std::uint64_t MaxItemSize = 0;

  // "host:port"; an IPv6 address in square brackets.
  std::string GetConnectionString() const;

  // Opens the connection (TLS from the first byte when IsSecureConnection,
  // else plain and upgraded with STARTTLS when the server announces it;
  // certificates verified against the system trust store and the address)
  // and stores it in Client. Returns the failure.
  Result<void> Connect();
};

// An endpoint for `address`, `port` and the secure flag.
ServerIMAP SetServer(std::string address, int port, bool secure);

// Version of the target's extension protocol this program speaks.
inline constexpr std::string_view kZykProtocolVersion = "10.1.0";

// The log texts of one type's import (transfer.cpp).
struct ImportTexts;

class Importer {
 public:
  ServerIMAP SourceServer;
  ServerIMAP ZykoraServer;
  EmailAccount Account;
  std::string Type;  // "kerio" or "communigate" once detected
  std::shared_ptr<parsers::Parser> SourceParser;
  std::shared_ptr<parsers::Parser> ZykoraParser;
  parsers::FolderMap SourceFolders;
  parsers::FolderMap ZykoraFolders;
  config::Configuration Config;
  // [Network] pipeline: the transfer's pipelined protocol (default), or
  // one command at a time.
  bool Pipeline = true;
  // When set, the transfer counts every settled item in it (appended,
  // unchanged, replaced, failed) folder by folder. Not owned by one copy:
  // the copies of an Importer share it.
  std::shared_ptr<report::UserReport> Report;

  void SetSourceServer(std::string address, int port, bool secure);
  void SetZykoraServer(std::string address, int port, bool secure);
  void SetAccount(std::string email, std::string password);

  // Connects the source, then the target, logging each step. Raises on
  // failure.
  void InitConnections();
  // LOGIN on `server` (which must be SourceServer or ZykoraServer) when its
  // connection is not yet authenticated. Raises on failure.
  void Authenticate(ServerIMAP& server, const std::string& user, const std::string& password);
  // Reads the source's ID reply; sets Type, SourceServer.Name and
  // SourceServer.Version. Ends the process for an unsupported or too old
  // source, or when ID fails.
  void DetectServerType();
  // SourceParser from Type (none for an unknown type); ZykoraParser always.
  void SetParsers();

  // One migration of `user`. Raises (logger::Failure) when it cannot go on;
  // both connections are logged out however it ends, target first.
  void Run(const std::string& user, const std::string& password);

  // The FolderMap field under which the target has exactly `path`, or "".
  std::string CheckFolder(std::string_view path) const;
  // Makes sure every source folder of `type` has a target folder of that
  // type; marks the others SkipImport.
  void CreateFolders(std::string_view type);
  // CREATE on the target, then ZYKSETTYPE (FUSERID FUID) type. With
  // Pipeline each command goes out together with the folder listing that
  // follows it.
  Result<void> CreateFolder(std::string_view type, const parsers::Folder& folder);

  // The source parser's conversion for `type` ("NOTES", "TASKS", "EVENTS",
  // else contacts).
  mime::Decoded Convert(std::string_view type, const parsers::FetchedItem& item) const;

  void ImportNotes();
  void ImportContacts();
  void ImportEvents();
  void ImportTasks();

  // Raises the failure of a lost connection to `server` (found broken after
  // a failed command) while working in folder `path`.
  void CheckConnection(const ServerIMAP& server, const std::string& path) const;

  // Copies one source folder of `type`; returns {imported, total}.
  std::pair<std::uint32_t, std::uint32_t> importEmails(std::string_view type, const std::string& path);
  // The items of the selected source folder `path`, one command at a time:
  // a header search and, for a found copy, a FETCH of it per item, then
  // APPEND. Returns the number appended.
  std::uint32_t transferOneByOne(std::string_view type, const std::string& path);
  // The same outcomes with one look-up of the target folder's copies and the
  // APPENDs pipelined while the source FETCH streams; outdated and surplus
  // copies are flagged with one STORE and one EXPUNGE after the folder.
  // `index` holds the folder's copies (LookUpCopies).
  std::uint32_t transferPipelined(std::string_view type, const std::string& path, CopyIndex index);
  // The copies that the target folder `path` holds (selects it); none when
  // it cannot be selected or read.
  CopyIndex LookUpCopies(const std::string& path);
  // Flags {target UID, source UID} copies \Deleted and, when outdated ones
  // were among them, expunges; logs each.
  void FlagOutdated(const std::string& path,
                    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& surplus,
                    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& replaced);
  // Target UIDs in `path` whose source reference names `source_uid`, in
  // the server's order.
  Result<std::vector<std::uint32_t>> getImportedUID(const std::string& path, std::uint32_t source_uid);
  // Whether target item `uid` in `path` carries "HASH-" + `hash`.
  bool HasSameHash(std::string_view hash, std::uint32_t uid, const std::string& path);

 private:
  // The converted item of one FETCH response (whose body it takes), or
  // nullopt for a response without a body, an item over the size limit or
  // one that does not convert (each logged).
  std::optional<mime::Message> ConvertFetched(std::string_view type, const std::string& path,
                                              imap::Response& response) const;
  // Warns that LOGIN will go in clear when `server`'s connection is plain.
  void WarnIfPlain(const ServerIMAP& server) const;
  // One of the Import* above: the folders of texts.type, logged with its
  // texts.
  void ImportType(const ImportTexts& texts);
  // One side of InitConnections each.
  void ConnectSource();
  void ConnectTarget();
  // DetectServerType's outcome: the text it ends the process with, or
  // nothing when the source is supported.
  std::optional<std::string> IdentifySourceServer();
  // SourceParser from Type (SetParsers without the target's).
  void SetSourceParser();
  // The source's folders into SourceFolders; raises on failure.
  void ReadSourceFolders();
  // ZYKSTART, then the target's folders into ZykoraFolders; raises on
  // failure. `pipelined` sends both before reading either reply.
  void StartTarget(bool pipelined);
  // The set-up of Run with both servers worked on at once, each on its own
  // thread, ending where the one-after-the-other set-up ends.
  void OpenBothSides(const std::string& user, const std::string& password);
  // Logs out target then source, whatever state they are in.
  void Logout();
};

// An Importer with both endpoints from `config` (the `secure` key when
// present, else port 993 means TLS), no connection, no account, no parsers.
Importer NewImporter(const config::Configuration& config);

// Counts successful appends of one folder.
class Counter {
 public:
  std::uint32_t Next() { return ++value_; }
  std::uint32_t Value() const { return value_; }

 private:
  std::uint32_t value_ = 0;
};

}  // namespace kvr::importer
