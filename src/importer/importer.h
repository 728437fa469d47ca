// The Importer migrates one user from a Kerio Connect or CommuniGate Pro
// source to the Zykora target. It works on a Session (the two servers, the
// source's identity, the parsers and both sides' folders) with one of two
// protocols, chosen once from the settings:
//   - pipelined (the default): both servers set up at once, commands sent
//     ahead of the replies they wait for, one look-up of a folder's copies
//     and the APPENDs streamed behind the source FETCH;
//   - one command at a time ([Network] pipeline = false).
// Both copy an item the same way: converted, looked up on the target by its
// source reference, then skipped (a current copy exists), replaced (the
// copy is outdated) or appended; only the look-up and the sending differ.
//
// An Importer belongs to one migration (one thread). A fresh one holds no
// connection and may be copied freely; the one-time mode copies one per
// user. Failures that abandon the user's migration are raised
// (logger::Failure; LoginRefused for a refused login); an unsupported
// source ends the process (logger::Fatal); item and folder problems are
// logged, reported and skipped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "importer/copy_index.h"
#include "importer/folder_states.h"
#include "importer/session.h"
#include "importer/settings.h"
#include "report/report.h"

namespace kvr::importer {

// How the commands of a run go out, and the target side of one folder's
// transfer (protocol.h).
class Protocol;
class FolderWriter;
struct SourceFolder;

class Importer {
 public:
  explicit Importer(const Settings& settings);

  // When set, the migration counts every settled item in `report` (appended,
  // unchanged, replaced, failed) folder by folder. The copies of an
  // Importer share it.
  void SetReport(std::shared_ptr<report::UserReport> report) { report_ = std::move(report); }
  const std::shared_ptr<report::UserReport>& report() const { return report_; }

  // When set, the run reads the folder states of the user (folder_states.h)
  // from `file` before it starts and writes them back at its end, however
  // it ends: a folder known unchanged since its last complete transfer is
  // read as a delta pass (pipelined protocol only). Unset, every folder is
  // compared item by item.
  void SetStateFile(std::string file) { state_file_ = std::move(file); }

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

  // The servers, the source's identity and the folders of the last run.
  Session& session() { return session_; }
  const Session& session() const { return session_; }

  // The two phases Run takes for each enabled type once both sides are set
  // up, for driving them one at a time:
  // Makes sure every source folder of `type` has a target folder of that
  // type: creates missing ones, and types an untyped target folder that
  // holds no message (what a CREATE cut off before its ZYKSETTYPE leaves).
  // The others (creation failed, a folder of another type or an untyped one
  // holding messages, which is never retyped) are marked SkipImport and
  // recorded as not migrated.
  void CreateFolders(std::string_view type);
  // CreateFolders, then every source folder of `type` copied (Transfer),
  // logged with the type's texts.
  void Import(std::string_view type);

 private:
  // What one folder's transfer leaves behind: the items it saw, for the
  // check after it, and how many it appended.
  struct FolderTransfer {
    SeenItems seen;
    std::uint32_t imported = 0;
    // Something was written to the target folder (or an item's copies could
    // not be looked up): the folder is read again after the transfer.
    bool wrote = false;
    // The tag of that reading when it went out ahead of the last replies.
    std::optional<std::string> read_back;
    std::string failure;  // why the folder could not be copied whole
    // The UIDs the source folder holds, as its FETCH listed them, and
    // whether that list is whole (the FETCH completed and listed as many
    // items as the folder holds): only then are copies found orphaned.
    std::vector<std::uint32_t> source_uids;
    bool uids_whole = false;
    // Copies of items deleted at the source were found (removed or not).
    bool orphans = false;
  };

  // Copies one source folder of `type`, then, when it wrote to the target
  // folder, re-reads it to check that every item it saw has exactly one
  // current copy (a transfer that wrote nothing found just that); returns
  // {imported, total}. A folder that cannot be read on either side, or whose
  // copies cannot be looked up, is recorded as not migrated and nothing is
  // appended to it.
  std::pair<std::uint32_t, std::uint32_t> Transfer(std::string_view type, const std::string& path);
  // The items of the selected source folder `path`, streamed by one FETCH:
  // each converted item is looked up through `writer`, then skipped,
  // replaced or appended.
  // With `delta` (the folder is known unchanged since its last complete
  // transfer) only the items without a copy are fetched (FetchMissing).
  // `folder` is the selected source folder, with the FETCH the protocol
  // sent behind its SELECT.
  // `left`: what both sides held when the folder's last transfer completed,
  // given with `delta`.
  void CopyItems(std::string_view type, const std::string& path, FolderWriter& writer, SourceFolder& folder,
                 FolderTransfer& out, const FolderContents* left, bool delta);
  // A delta pass over the selected source folder `path`: lists its UIDs,
  // counts those with a copy as unchanged and fetches, converts and
  // appends only the others, through `handle`.
  Result<imap::Completion> FetchMissing(const std::string& path, FolderWriter& writer, SourceFolder& folder,
                                        const FolderContents* left, FolderTransfer& out,
                                        const imap::ResponseHandler& handle);
  // Copies of items deleted at the source: found once the source FETCH
  // listed the whole folder; reported, and with remove_deleted handed to
  // `writer` to go.
  void SettleOrphans(const std::string& path, FolderWriter& writer, FolderTransfer& out);
  // The converted item of one FETCH response (whose body it takes), or
  // nullopt for a response without a body, an item over the size limit or
  // one that does not convert (each logged).
  // The response's UID is added to `listed`.
  std::optional<mime::Message> ConvertFetched(std::string_view type, const std::string& path,
                                              imap::Response& response,
                                              std::vector<std::uint32_t>& listed) const;
  // Re-reads the copies of the target folder `path` after its transfer and
  // compares them with the items the transfer saw: further copies of an
  // item are removed, items without a current copy make the run incomplete.
  // The figures go to the report.
  // Returns whether every item the transfer saw has a current copy;
  // `clean` gets the folder as read when nothing was left to remove.
  bool CheckCopies(std::string_view type, const std::string& path, std::uint32_t total,
                   const FolderTransfer& transfer, std::optional<FolderMark>& clean);

  // CREATE on the target, then ZYKSETTYPE (FUSERID FUID) type, each
  // followed by the folder listing.
  Result<void> CreateFolder(std::string_view type, const parsers::Folder& folder);
  // ZYKSETTYPE for the untyped target folder `path` (by its FUSERID and
  // FUID), then the folders listed again into `relisted`. Returns the
  // failure of the ZYKSETTYPE.
  Result<void> SetFolderType(std::string_view type, const std::string& path,
                             Result<parsers::FolderMap>& relisted);
  // Whether the target folder `path` holds no message (EXAMINE).
  bool TargetFolderEmpty(const std::string& path);
  // The items the source folder `path` holds (EXAMINE), 0 when it cannot
  // be opened.
  std::uint32_t SourceItemCount(const std::string& path);
  // Records that folder `path` of `type` (`items` items at the source, 0
  // when unknown) was not migrated, and why.
  void FolderNotMigrated(std::string_view type, const std::string& path, std::uint32_t items,
                         const std::string& reason);

  Session session_;
  std::shared_ptr<const Protocol> protocol_;
  std::shared_ptr<report::UserReport> report_;
  std::vector<std::string> incomplete_;
  std::string state_file_;
  FolderStates states_;
};

}  // namespace kvr::importer
