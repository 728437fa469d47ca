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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "importer/copy_index.h"
#include "logger/logger.h"
#include "parsers/folder.h"
#include "parsers/parser.h"
#include "report/report.h"
#include "zykimap/custom_client.h"

namespace kvr::importer {

struct EmailAccount {
  std::string Email;     // login name on both servers
  std::string Shown;     // Email as log lines show it: control bytes escaped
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

// Raised when a server did not accept the login (NO or BAD to LOGIN, or
// LOGIN disabled): the same password cannot succeed later, and trying it
// again may lock the account on servers that count failures.
class LoginRefused : public logger::Failure {
 public:
  using logger::Failure::Failure;
};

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

  // One migration of `user`. Raises (logger::Failure; LoginRefused when a
  // server refused the login) when it cannot go on, and at the end when the
  // run is incomplete: a folder of an enabled type was not migrated, or the
  // re-reading of a folder after its transfer found items without a current
  // copy. Items refused for their content (they do not convert, or are over
  // the size limit) are reported and leave the run complete. Both
  // connections are logged out however it ends, target first.
  void Run(const std::string& user, const std::string& password);

  // What makes the run so far incomplete, one text per folder; empty when
  // nothing does. Run raises with it at the end.
  const std::vector<std::string>& Incomplete() const { return incomplete_; }

  // The FolderMap field under which the target has exactly `path`, or "".
  std::string CheckFolder(std::string_view path) const;
  // Makes sure every source folder of `type` has a target folder of that
  // type: creates missing ones, and types an untyped target folder that
  // holds no message (what a CREATE cut off before its ZYKSETTYPE leaves).
  // The others (creation failed, a folder of another type or an untyped one
  // holding messages, which is never retyped) are marked SkipImport and
  // recorded as not migrated.
  void CreateFolders(std::string_view type);
  // CREATE on the target, then ZYKSETTYPE (FUSERID FUID) type. With
  // Pipeline each command goes out together with the folder listing that
  // follows it.
  Result<void> CreateFolder(std::string_view type, const parsers::Folder& folder);
  // ZYKSETTYPE for the untyped target folder `path` (by its FUSERID and
  // FUID from ZykoraFolders), then the folders listed again into
  // `relisted`. Returns the failure of the ZYKSETTYPE.
  Result<void> SetFolderType(std::string_view type, const std::string& path,
                             Result<parsers::FolderMap>& relisted);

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

  // What one folder's transfer leaves behind: the items it saw, for the
  // check after it, and how many it appended.
  struct FolderTransfer {
    SeenItems seen;
    std::uint32_t imported = 0;
    // Something was written to the target folder (or an item's copies could
    // not be looked up): the folder is read again after the transfer.
    bool wrote = false;
    std::string failure;  // why the source folder could not be read whole
  };

  // Copies one source folder of `type`, then, when it wrote to the target
  // folder, re-reads it to check that every item it saw has exactly one
  // current copy (a transfer that wrote nothing found just that); returns
  // {imported, total}. A folder that cannot be read on either side, or whose
  // copies cannot be looked up, is recorded as not migrated and nothing is
  // appended to it.
  std::pair<std::uint32_t, std::uint32_t> importEmails(std::string_view type, const std::string& path);
  // The items of the selected source folder `path`, one command at a time:
  // a header search and, for a found copy, a FETCH of it per item, then
  // APPEND. An item whose search fails is not appended.
  void transferOneByOne(std::string_view type, const std::string& path, FolderTransfer& out);
  // The same outcomes with one look-up of the target folder's copies and the
  // APPENDs pipelined while the source FETCH streams; outdated and surplus
  // copies are flagged with one STORE and removed with one expunge after
  // the folder. `index` holds the folder's copies (LookUpCopies).
  void transferPipelined(std::string_view type, const std::string& path, CopyIndex index,
                         FolderTransfer& out);
  // The copies that the target folder `path` holds (selects it), or why
  // they could not be read.
  Result<CopyIndex> LookUpCopies(const std::string& path);
  // Flags {target UID, source UID} copies \Deleted and removes them in the
  // same go (RemoveFlagged); logs each.
  void FlagOutdated(const std::string& path,
                    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& surplus,
                    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& replaced);
  // Expunges the \Deleted copies `uids` of the selected target folder: with
  // UIDPLUS exactly those (UID EXPUNGE), so nothing others flagged goes;
  // else with EXPUNGE.
  Result<void> RemoveFlagged(const std::vector<std::uint32_t>& uids);
  // Re-reads the copies of the target folder `path` after its transfer and
  // compares them with the items the transfer saw: further copies of an
  // item are removed, items without a current copy make the run incomplete.
  // The figures go to the report.
  void CheckCopies(std::string_view type, const std::string& path, std::uint32_t total,
                   const FolderTransfer& transfer);
  // Target UIDs in `path` whose source reference names `source_uid`, in
  // the server's order.
  Result<std::vector<std::uint32_t>> getImportedUID(const std::string& path, std::uint32_t source_uid);
  // Whether target item `uid` in `path` carries "HASH-" + `hash`.
  bool HasSameHash(std::string_view hash, std::uint32_t uid, const std::string& path);

 private:
  // Records that folder `path` of `type` (`items` items at the source, 0
  // when unknown) was not migrated, and why.
  void FolderNotMigrated(std::string_view type, const std::string& path, std::uint32_t items,
                         const std::string& reason);
  // Runs `command` on the target, then lists its folders into `listed`
  // (only when the command succeeded). With Pipeline the listing goes out
  // right behind the command.
  Result<imap::Completion> ThenList(const imap::Command& command, Result<parsers::FolderMap>& listed);
  // After the source FETCH of folder `path` failed: raises when the
  // connection broke, else records why the folder could not be read.
  void SourceFetchFailed(const std::string& path, const kvr::Error& error, FolderTransfer& out);
  // Whether the target folder `path` holds no message (EXAMINE).
  bool TargetFolderEmpty(const std::string& path);
  // The items the source folder `path` holds (EXAMINE), 0 when it cannot
  // be opened.
  std::uint32_t SourceItemCount(const std::string& path);
  // The converted item of one FETCH response (whose body it takes), or
  // nullopt for a response without a body, an item over the size limit or
  // one that does not convert (each logged).
  std::optional<mime::Message> ConvertFetched(std::string_view type, const std::string& path,
                                              imap::Response& response) const;
  // Raises the failed login of `user` on `server`: LoginRefused when the
  // server refused it, else logger::Failure.
  [[noreturn]] void RaiseLoginFailure(const ServerIMAP& server, const std::string& user,
                                      const kvr::Error& error);
  // LOGIN on the target with ZYKSTART and the folder listing sent right
  // behind it, then ZykoraFolders; raises as Authenticate and StartTarget do.
  void LoginAndStartTarget(const std::string& user, const std::string& password);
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
  // `before_outcome`, when given, runs once both are sent and before
  // ZYKSTART's outcome is looked at (LoginAndStartTarget reads the login
  // that went ahead of them there).
  void StartTarget(bool pipelined, const std::function<void()>& before_outcome = {});
  // The set-up of Run with both servers worked on at once, each on its own
  // thread, ending where the one-after-the-other set-up ends.
  void OpenBothSides(const std::string& user, const std::string& password);
  // Logs out target then source, whatever state they are in.
  void Logout();

  std::vector<std::string> incomplete_;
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
