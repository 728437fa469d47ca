// The two ways the migration speaks to the servers, chosen once per
// Importer from [Network] pipeline:
//   - one command at a time: each command waits for the reply of the one
//     before, copies are looked up item by item with a header search, and
//     outdated copies are removed as each item is replaced;
//   - pipelined: the two servers are set up at once, commands go out ahead
//     of the replies they do not depend on, a folder's copies are looked up
//     with one FETCH while the source folder is selected, APPENDs stream
//     behind the source FETCH, and outdated copies go with one STORE and
//     one expunge after the folder.
// Both log, report and settle every item alike (Importer::CopyItems).
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "imap/client.h"
#include "importer/folder_states.h"
#include "importer/session.h"
#include "importer/settings.h"
#include "parsers/folder.h"
#include "report/report.h"

namespace kvr::importer {

// The outcome of the APPEND of source item `uid` (which replaces the copy
// `outdated`, when set), handed back in source order.
using Settle = std::function<void(std::uint32_t uid, std::optional<std::uint32_t> outdated,
                                  const Result<imap::Completion>& done)>;

// The target side of one folder's transfer. Every call that fails on a lost
// target connection raises (Session::CheckConnection).
class FolderWriter {
 public:
  virtual ~FolderWriter() = default;
  // The target UIDs of the copies of source item `uid`, in the server's
  // order (the last is the current one), or why they cannot be known.
  virtual Result<std::vector<std::uint32_t>> CopiesOf(std::uint32_t uid) = 0;
  // `copy` is a further copy of `uid`: it goes, now or after the folder.
  virtual void DropSurplus(std::uint32_t copy, std::uint32_t uid) = 0;
  // Whether the copy `copy` of `uid` carries `hash`.
  virtual bool IsCurrent(std::uint32_t uid, std::uint32_t copy, std::string_view hash) = 0;
  // Sends `append` (the item `uid`, `size` bytes); its outcome goes to
  // `settle`, at once or later.
  virtual void Send(std::uint32_t uid, std::optional<std::uint32_t> outdated, const imap::Command& append,
                    std::uint64_t size, const Settle& settle) = 0;
  // The new version of `uid` was appended (`done`): its outdated copy
  // `copy` goes, now or after the folder.
  virtual void DropOutdated(std::uint32_t copy, std::uint32_t uid, const imap::Completion& done) = 0;
  // Once the source FETCH has ended: settles what is outstanding and
  // removes what was flagged.
  virtual void Finish(const Settle& settle) = 0;
  // Once the source FETCH has ended and before Finish: sends the reading of
  // the folder's copies for the check after the transfer (CopyIndexCommand)
  // ahead of the outstanding replies, when nothing will be flagged, and
  // returns its tag; else nullopt (the check reads after Finish).
  virtual std::optional<std::string> BeginReadBack() { return std::nullopt; }

  // Whether the writer read every copy in the target folder before the
  // transfer: what a delta pass and the search for copies of deleted items
  // need. The one-command-at-a-time writer does not.
  virtual bool KnowsAllCopies() const { return false; }
  // {target UID, source UID} of the copies whose source item is not among
  // `present` (the source folder's UIDs, ascending); each copy once.
  virtual std::vector<std::pair<std::uint32_t, std::uint32_t>> Orphans(
      const std::vector<std::uint32_t>&) const {
    return {};
  }
  // The orphan `copy` (of `uid`, deleted at the source) goes with the
  // folder's flagged copies in Finish.
  virtual void DropOrphan(std::uint32_t /*copy*/, std::uint32_t /*uid*/) {}

  // The target folder as the writer found it before the transfer, when it
  // read it.
  virtual std::optional<FolderMark> FoundTarget() const { return std::nullopt; }
  // Whether the copies were read. A writer that knows all copies leaves
  // them unread when the target folder is as its last complete transfer
  // left it (then an item has a copy exactly when the source listed it at
  // that transfer); ReadCopies reads them after all.
  virtual bool CopiesRead() const { return true; }
  virtual Result<void> ReadCopies() { return {}; }
};

// A source folder selected for its transfer, with the FETCH 1:* that the
// pipelined protocol sends right behind the SELECT (its reply not read yet).
struct SourceFolder {
  imap::MailboxStatus status;
  std::string items;                 // the begun FETCH's items
  std::optional<std::string> begun;  // its tag, until it is read
};

// The items FETCH 1:* asks for: the whole items, or their UIDs only.
inline constexpr std::string_view kWholeItems = "UID BODY[]";
inline constexpr std::string_view kUidsOnly = "UID";

class Protocol {
 public:
  virtual ~Protocol() = default;

  // The protocol [Network] pipeline chooses.
  static std::shared_ptr<const Protocol> For(const Settings& settings);

  // Connects both sides, identifies the source, logs in on both (the
  // target only once the source accepted the login), lists both sides'
  // folders and starts the target's extension. Raises as the Session's
  // steps do.
  virtual void SetUp(Session& session) const = 0;
  // Whether the LOGOUTs of both sides go out together at the end.
  virtual bool LogoutTogether() const = 0;
  // Runs `command` on the target, then lists its folders into `listed`
  // (only when the command succeeded).
  virtual Result<imap::Completion> ThenList(Session& session, const imap::Command& command,
                                            Result<parsers::FolderMap>& listed) const = 0;
  // The target side of the transfer of folder `path`, made while the source
  // folder is selected; a writer that cannot be made is why nothing may be
  // appended to the folder. `report` may be null. `left`: what the target
  // folder held when its last transfer completed, when known.
  virtual std::future<Result<std::unique_ptr<FolderWriter>>> OpenFolder(
      Session& session, report::UserReport* report, const std::string& path,
      const std::optional<FolderMark>& left) const = 0;
  // Selects the source folder `path`; the pipelined protocol sends
  // FETCH 1:* (`items`) right behind the SELECT. Logs nothing.
  virtual Result<SourceFolder> SelectSource(Session& session, const std::string& path,
                                            std::string_view items) const = 0;
};

// FETCH 1:* (`items`) of the selected source `folder`, each response handed
// to `handle` as it arrives: the begun one when it asked for `items`, else
// one sent now (a begun FETCH of other items is read and dropped first). A
// begun FETCH refused in an empty folder (servers may refuse 1:* there)
// found nothing.
Result<imap::Completion> FetchAll(imap::Client& source, SourceFolder& folder, std::string_view items,
                                  const imap::ResponseHandler& handle);
// Reads and drops the reply of the FETCH begun in `folder`, if any.
void DropBegun(imap::Client& source, SourceFolder& folder);

// Helpers of both protocols and of the check after a folder's transfer.

// Whether `path` is selected on `client` for writing.
bool IsSelectedForWriting(const imap::Client& client, const std::string& path);
// Selects `path` on `client` for writing unless it is selected already.
Result<void> EnsureSelected(imap::Client& client, const std::string& path);
// "1,3,5:7" for ascending or unordered UIDs.
std::string UidSet(std::vector<std::uint32_t> uids);
// The same set in pieces of at most about `max_length` characters (a
// range is never split), for commands whose line a server bounds.
std::vector<std::string> UidSets(std::vector<std::uint32_t> uids, std::size_t max_length);
// Expunges the \Deleted copies `uids` of the selected folder: with UIDPLUS
// exactly those (UID EXPUNGE), so nothing others flagged goes; else with
// EXPUNGE.
Result<void> RemoveFlagged(imap::Client& target, const std::vector<std::uint32_t>& uids);
// The flag that marks a copy for removal.
inline const std::vector<std::string> kDeletedFlag = {"\\Deleted"};

}  // namespace kvr::importer
