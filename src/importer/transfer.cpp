// Item transfer: every item of a source folder is converted, looked up on
// the target by its source reference, and skipped, replaced or appended.
#include <algorithm>
#include <chrono>
#include <future>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "imap/client.h"
#include "importer/copy_index.h"
#include "importer/importer.h"
#include "importer/protocol.h"
#include "logger/logger.h"
#include "mime/message.h"

namespace kvr::importer {
namespace {

// The internal date APPEND sends: the message's date in the zone it was
// written in (the zero time gives 01-Jan-0001 00:00:00 +0000).
imap::InternalDate ToInternalDate(const mime::DateTime& d) {
  using namespace std::chrono;
  sys_seconds local = d.utc + seconds(d.offset);
  sys_days day = floor<days>(local);
  year_month_day ymd(day);
  hh_mm_ss<seconds> tod(local - day);
  imap::InternalDate out;
  out.year = static_cast<int>(ymd.year());
  out.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  out.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  out.hour = static_cast<int>(tod.hours().count());
  out.minute = static_cast<int>(tod.minutes().count());
  out.second = static_cast<int>(tod.seconds().count());
  out.zone_minutes = d.offset / 60;
  return out;
}

// The log texts of one type's import. They differ between the types in
// small ways (a colon, the blanks around a slash) that operators' scripts
// may match, so each is kept as it stands.
struct ImportTexts {
  std::string_view type;
  const char* start;   // [user]
  const char* folder;  // [user] path imported total
  const char* done;    // [user] imported total
};

constexpr ImportTexts kImportTexts[] = {
    {"NOTES", "[%s] Start importing NOTES", "[%s] Folder: %s Imported: %d / %d",
     "[%s] Import NOTES: Done (%d / %d)"},
    {"TASKS", "[%s] Start importing TASKS ...", "[%s] Folder %s Imported: %d / %d",
     "[%s] Import TASKS:  Done (%d / %d)"},
    {"EVENTS", "[%s] Start importing EVENTS ...", "[%s] Folder %s Imported: %d/%d",
     "[%s] Import EVENTS:  Done (%d/%d)"},
    {"CONTACTS", "[%s] Start importing CONTACTS ...", "[%s] Folder %s Imported: %d/%d",
     "[%s] Import CONTACTS:  Done (%d/%d)"},
};

// Logs the message that is about to be written, at trace level.
void TraceWrite(const std::string& user, const mime::Message& msg) {
  if (!logger::TraceEnabled()) return;
  logger::Trace(
      "\r\n\r\n [%s] ------------------------------------------ WRITE MESSAGE UID: "
      "%d ----------------------------\r\n\r\n%s",
      user, msg.uid, msg.GetMessage());
}

// An item whose current copy carries its hash is skipped.
void LogSame(const std::string& user, std::uint32_t uid, std::uint32_t copy) {
  logger::Info("[%s] Source item (UID: %d) is the same. Already migrated (Zykora UID: %d). Skipping...", user,
               uid, copy);
}

// While one thread reads the source folder and writes the target, the
// APPENDs gathered for the target go out whenever the source has nothing
// more to read yet.
class FlushTargetWhileWaiting {
 public:
  FlushTargetWhileWaiting(imap::Client& source, imap::Client& target) : source_(source) {
    source_.SetBeforeWait([&target] { (void)target.Flush(); });
  }
  ~FlushTargetWhileWaiting() { source_.SetBeforeWait({}); }
  FlushTargetWhileWaiting(const FlushTargetWhileWaiting&) = delete;
  FlushTargetWhileWaiting& operator=(const FlushTargetWhileWaiting&) = delete;

 private:
  imap::Client& source_;
};

}  // namespace

void Importer::Import(std::string_view type) {
  const ImportTexts* texts = nullptr;
  for (const ImportTexts& t : kImportTexts) {
    if (t.type == type) texts = &t;
  }
  if (texts == nullptr) return;
  const std::string& user = session_.account().shown;
  logger::Info(texts->start, user);
  CreateFolders(type);
  std::uint32_t imported = 0, total = 0;
  for (auto& [path, folder] : *session_.source_folders().Table(type)) {
    if (folder->skip_import) {
      logger::Info("[%s] Skip import folder: %s", user, path);
      continue;
    }
    auto [n, of] = Transfer(type, path);
    logger::Info(texts->folder, user, path, n, of);
    imported += n;
    total += of;
  }
  logger::Info(texts->done, user, imported, total);
}

std::pair<std::uint32_t, std::uint32_t> Importer::Transfer(std::string_view type, const std::string& path) {
  const std::string& user = session_.account().shown;
  imap::Client& source = session_.source().client->client();
  // What the last complete transfer of the folder leaves known holds only
  // while the folder's UIDVALIDITY is the same.
  const std::optional<std::uint32_t> known = states_.CompletedUnder(path);
  const std::optional<FolderContents> left = known ? states_.ContentsOf(path) : std::nullopt;
  states_.Forget(path);
  std::future<Result<std::unique_ptr<FolderWriter>>> opening = protocol_->OpenFolder(
      session_, report_.get(), path, left ? std::optional<FolderMark>(left->target) : std::nullopt);
  // A folder known complete is listed first; a listing that turns out not
  // to do (its UIDVALIDITY changed) costs a round trip.
  auto selected = protocol_->SelectSource(session_, path, known ? kUidsOnly : kWholeItems);
  if (!selected) {
    opening.wait();
    session_.CheckConnection(session_.source(), path);
    logger::Info("[%s] Cannot select folder %s from source server %s", user, path, selected.error().message);
    FolderNotMigrated(type, path, 0, "cannot select the source folder: " + selected.error().message);
    return {0, 0};
  }
  const std::uint32_t total = selected->status.exists;
  const std::uint32_t uid_validity = selected->status.uid_validity;
  logger::Info("[%s] Start importing folder %s (%d messages)", user, path, total);
  if (report_) report_->BeginFolder(path, type, total);
  FolderTransfer transfer;
  transfer.seen.Reserve(total);
  Result<std::unique_ptr<FolderWriter>> writer = opening.get();
  if (writer) {
    const bool delta = (*writer)->KnowsAllCopies() && uid_validity != 0 && known == uid_validity;
    // Copies left unread (the target folder is as it was left) are read
    // after all when the source folder is not.
    if (!(*writer)->CopiesRead() && !delta) {
      if (auto read = (*writer)->ReadCopies(); !read)
        transfer.failure = "cannot read the copies in the target folder: " + read.error().message;
    }
    if (transfer.failure.empty()) {
      FlushTargetWhileWaiting flushing(source, session_.target().client->client());
      CopyItems(type, path, **writer, *selected, transfer, delta && left ? &*left : nullptr, delta);
    }
  } else {
    transfer.failure = writer.error().message;
  }
  DropBegun(source, *selected);
  if (transfer.read_back && !transfer.failure.empty()) {
    (void)session_.target().client->client().Await(*std::exchange(transfer.read_back, std::nullopt));
  }
  if (transfer.failure.empty()) {
    // A transfer that wrote nothing found exactly one current copy of every
    // item it saw; only what was written, or not known, is read again.
    std::optional<FolderMark> target_now;
    const bool complete = !transfer.wrote || CheckCopies(type, path, total, transfer, target_now);
    if (!transfer.wrote && writer) target_now = (*writer)->FoundTarget();
    if (complete && uid_validity != 0) {
      // What both sides hold now, when both are known whole and the target
      // holds copies of the source's items only.
      std::optional<FolderContents> contents;
      if (target_now && writer && (*writer)->KnowsAllCopies() && transfer.uids_whole && !transfer.orphans) {
        const auto& uids = transfer.source_uids;
        contents = FolderContents{
            FolderMark{uid_validity, static_cast<std::uint32_t>(uids.size()), uids.empty() ? 0 : uids.back()},
            *target_now};
      }
      states_.Completed(path, uid_validity, contents);
    }
  } else {
    FolderNotMigrated(type, path, total, transfer.failure);
  }
  if (report_) report_->EndFolder();
  return {transfer.imported, total};
}

std::optional<mime::Message> Importer::ConvertFetched(std::string_view type, const std::string& path,
                                                      imap::Response& response,
                                                      std::vector<std::uint32_t>& listed) const {
  const std::string& user = session_.account().shown;
  auto fetch = imap::ParseFetch(response);
  if (!fetch) return std::nullopt;
  if (fetch->uid) listed.push_back(*fetch->uid);
  if (fetch->body == nullptr) {
    logger::Trace("Ignoring response not containing BODY for UID: %d - it's probably a Flag update",
                  fetch->uid.value_or(0));
    return std::nullopt;
  }
  const std::uint32_t uid = fetch->uid.value_or(0);
  if (fetch->body->kind == imap::Kind::kLiteral && fetch->body->text.empty() && fetch->body->number > 0) {
    // The reader dropped an item over the size limit as it arrived.
    logger::Error(
        "[%s] Message UID %d in folder %s has %d bytes, more than max_item_size (%d MiB). "
        "Skipping...",
        user, uid, path, fetch->body->number, session_.settings().max_item_bytes >> 20);
    if (report_) report_->ConversionFailed(uid, "larger than max_item_size");
    return std::nullopt;
  }
  std::string raw = imap::TakeFetchBody(response);
  mime::Decoded converted;
  try {
    converted = session_.Convert(type, parsers::FetchedItem{uid, raw, &raw});
  } catch (const std::bad_alloc&) {
    // Too large to convert here: skipped like any item that does not
    // convert; the next one may well fit.
    converted = mime::Decoded{};
    converted.message.uid = uid;
    converted.error = kvr::Error{"not enough memory to convert the item"};
  }
  std::string().swap(raw);  // only the converted item is needed from here
  if (converted.error) {
    logger::Info("[%s] Error importing message type %s, Message UID: %d, Error: %s. Skipping...", user, type,
                 converted.message.uid, converted.error->message);
    logger::Trace("[%s] Error decoding message: %s Message Body: %s", user, converted.error->message,
                  converted.message.body);
    if (report_) report_->ConversionFailed(converted.message.uid, converted.error->message);
    return std::nullopt;
  }
  return std::move(converted.message);
}

void Importer::CopyItems(std::string_view type, const std::string& path, FolderWriter& writer,
                         SourceFolder& folder, FolderTransfer& out, const FolderContents* left, bool delta) {
  const std::string& user = session_.account().shown;
  imap::Client& source = session_.source().client->client();
  std::uint32_t imported = 0;

  // The outcome of one APPEND, logged in source order.
  const Settle settle = [&](std::uint32_t uid, std::optional<std::uint32_t> outdated,
                            const Result<imap::Completion>& done) {
    if (!done) {
      session_.CheckConnection(session_.target(), path);
      logger::Error("[%s] Error appending message: %s", user, done.error().message);
      if (report_) report_->AppendFailed(uid, done.error().message);
      return;
    }
    // The new version went in before the outdated copy goes, so a refused
    // APPEND leaves the target with the copy it had.
    if (outdated) writer.DropOutdated(*outdated, uid, *done);
    ++imported;
    logger::Info("[%s] Message (Source UID: %d) was successfully imported.", user, uid);
    if (report_) outdated ? report_->Replaced() : report_->Appended();
  };

  // The UIDs the FETCH of whole items listed; a full pass lists the folder.
  std::vector<std::uint32_t> fetched_uids;

  // Each FETCH response is handled as it arrives and released when the
  // handler returns, so memory does not grow with the folder. A lost target
  // connection raises out of the handler, which abandons the FETCH.
  auto handle = [&](imap::Response& response) {
    std::optional<mime::Message> converted = ConvertFetched(type, path, response, fetched_uids);
    if (!converted) return;
    mime::Message& msg = *converted;
    out.seen.Add(msg.uid, msg.hash);

    Result<std::vector<std::uint32_t>> copies = writer.CopiesOf(msg.uid);
    if (!copies) {
      out.wrote = true;  // what the target holds of it is not known
      // Without knowing what the target holds, an APPEND could double the
      // item: it is left for a later run.
      session_.CheckConnection(session_.target(), path);
      logger::Error("[%s] Cannot look up earlier copies of message (Source UID: %d): %s. Not imported.", user,
                    msg.uid, copies.error().message);
      if (report_)
        report_->AppendFailed(msg.uid, "earlier copies could not be looked up: " + copies.error().message);
      return;
    }
    std::optional<std::uint32_t> outdated;
    if (!copies->empty()) {
      const std::uint32_t current = copies->back();
      for (std::size_t k = 0; k + 1 < copies->size(); ++k) {
        out.wrote = true;
        writer.DropSurplus((*copies)[k], msg.uid);
      }
      if (writer.IsCurrent(msg.uid, current, msg.hash)) {
        if (report_) report_->Unchanged();
        return LogSame(user, msg.uid, current);
      }
      outdated = current;
    }

    out.wrote = true;
    TraceWrite(user, msg);
    msg.AddZykHeader();
    // The stamped message is written piece by piece: a large item is not
    // joined into one more buffer.
    const imap::LiteralSource literal{msg.MessageSize(),
                                      [&msg](const auto& sink) { msg.WriteMessage(sink); }};
    const imap::Command append = imap::AppendCommand(path, {}, ToInternalDate(msg.date), literal);
    writer.Send(msg.uid, outdated, append, literal.size, settle);
  };

  // A connection lost in the middle ends the user's migration, after the
  // items that arrived before the break were handled; a FETCH the server
  // refuses leaves the folder not migrated.
  Result<imap::Completion> fetched = std::unexpected(kvr::Error{"not fetched"});
  if (delta) {
    fetched = FetchMissing(path, writer, folder, left, out, handle);
  } else {
    fetched = FetchAll(source, folder, kWholeItems, handle);
    if (fetched) out.source_uids = std::move(fetched_uids);
  }
  if (fetched) {
    std::sort(out.source_uids.begin(), out.source_uids.end());
    out.source_uids.erase(std::unique(out.source_uids.begin(), out.source_uids.end()), out.source_uids.end());
    // A server that left an item out of its answer must not make that
    // item's copy look orphaned.
    const auto& status = source.selected();
    out.uids_whole = status && status->exists == out.source_uids.size();
    SettleOrphans(path, writer, out);
    // The check after the folder goes out behind the last APPEND: one round
    // trip less.
    if (out.wrote && !out.seen.empty()) out.read_back = writer.BeginReadBack();
  }
  writer.Finish(settle);
  out.imported = imported;
  if (!fetched) {
    session_.CheckConnection(session_.source(), path);
    logger::Info("[%s] Cannot fetch folder %s from source server %s", user, path, fetched.error().message);
    out.failure = "cannot fetch the source folder: " + fetched.error().message;
  }
}

Result<imap::Completion> Importer::FetchMissing(const std::string& path, FolderWriter& writer,
                                                SourceFolder& folder, const FolderContents* left,
                                                FolderTransfer& out, const imap::ResponseHandler& handle) {
  const std::string& user = session_.account().shown;
  imap::Client& source = session_.source().client->client();
  if (folder.status.exists == 0) {
    DropBegun(source, folder);
    if (report_) report_->DeltaPass();
    return imap::Completion{};
  }
  auto listed = FetchAll(source, folder, kUidsOnly, [&](imap::Response& response) {
    auto fetch = imap::ParseFetch(response);
    if (fetch && fetch->uid) out.source_uids.push_back(*fetch->uid);
  });
  if (!listed) return listed;
  std::vector<std::uint32_t> missing;
  if (!writer.CopiesRead() && left != nullptr) {
    // The target folder is as the last complete transfer left it: an item
    // the source listed then still has its one copy, and one listed since
    // has none. When items listed then are gone, the copies are read after
    // all to find theirs.
    const FolderMark& was = left->source;
    const auto kept = std::count_if(out.source_uids.begin(), out.source_uids.end(),
                                    [&](std::uint32_t uid) { return uid <= was.last; });
    if (static_cast<std::uint32_t>(kept) == was.count) {
      for (std::uint32_t uid : out.source_uids) {
        if (uid > was.last) missing.push_back(uid);
      }
    } else if (auto read = writer.ReadCopies(); !read) {
      out.failure = "cannot read the copies in the target folder: " + read.error().message;
      return imap::Completion{};
    }
  }
  if (writer.CopiesRead()) {
    for (std::uint32_t uid : out.source_uids) {
      auto copies = writer.CopiesOf(uid);
      if (!copies || copies->empty()) missing.push_back(uid);
    }
  }
  const auto unchanged = static_cast<std::uint32_t>(out.source_uids.size() - missing.size());
  logger::Info(
      "[%s] Folder %s unchanged since its last complete transfer: %d items already migrated, %d to fetch",
      user, path, unchanged, missing.size());
  if (report_) {
    report_->DeltaPass();
    report_->Unchanged(unchanged);
  }
  // Pieces a server's line limit takes; the items come in UID order.
  constexpr std::size_t kSetLength = 4000;
  Result<imap::Completion> fetched = std::move(listed);
  for (const std::string& set : UidSets(std::move(missing), kSetLength)) {
    fetched = source.UidFetch(set, "UID BODY[]", handle);
    if (!fetched) break;
  }
  return fetched;
}

void Importer::SettleOrphans(const std::string& path, FolderWriter& writer, FolderTransfer& out) {
  if (!writer.KnowsAllCopies() || !out.uids_whole) return;
  const auto orphans = writer.Orphans(out.source_uids);
  if (orphans.empty()) return;
  out.orphans = true;
  const std::string& user = session_.account().shown;
  if (session_.settings().remove_deleted) {
    for (const auto& [copy, uid] : orphans) writer.DropOrphan(copy, uid);
    out.wrote = true;
  } else {
    logger::Info(
        "[%s] Folder %s: %d items on the target were deleted at the source; kept ([Migrate] remove_deleted "
        "= true removes them)",
        user, path, orphans.size());
  }
  if (report_) report_->Orphans(static_cast<std::uint32_t>(orphans.size()), 0);
}

bool Importer::CheckCopies(std::string_view type, const std::string& path, std::uint32_t total,
                           const FolderTransfer& transfer, std::optional<FolderMark>& clean) {
  const SeenItems& seen = transfer.seen;
  if (seen.empty()) return true;  // nothing that must be there
  const std::string& user = session_.account().shown;
  imap::Client& target = session_.target().client->client();
  CopyIndex index;
  FolderMark found;
  Result<void> read;
  if (transfer.read_back) {
    found.uid_validity = target.selected() ? target.selected()->uid_validity : 0;
    if (auto done = target.Await(*transfer.read_back, CopyIndexReader(index, &found)); !done)
      read = std::unexpected(done.error());
  } else {
    read = EnsureSelected(target, path);
    if (read) read = ReadCopyIndex(target, index, &found);
  }
  if (!read) {
    session_.CheckConnection(session_.target(), path);
    logger::Error("[%s] Cannot check the copies in folder %s on zyk server: %s", user, path,
                  read.error().message);
    FolderNotMigrated(type, path, total,
                      "cannot check the copies in the target folder: " + read.error().message);
    return false;
  }
  report::CheckFigures figures;
  figures.done = true;
  // {target UID, source UID} of the copies beside the one kept.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> surplus;
  for (std::size_t k = 0; k < seen.size(); ++k) {
    const std::uint32_t uid = seen.uid(k);
    const std::vector<std::uint32_t> copies = index.Copies(uid);
    // The newest copy with the current hash is kept.
    std::optional<std::uint32_t> keep;
    for (auto it = copies.rbegin(); it != copies.rend() && !keep; ++it) {
      if (index.IsCurrentPrint(uid, *it, seen.print(k))) keep = *it;
    }
    if (!keep) {
      ++figures.missing;  // outdated copies stay for a later run to replace
      continue;
    }
    ++figures.current;
    for (std::uint32_t copy : copies) {
      if (copy != *keep) surplus.emplace_back(copy, uid);
    }
  }
  if (!surplus.empty()) {
    std::vector<std::uint32_t> uids;
    for (const auto& [copy, uid] : surplus) uids.push_back(copy);
    Result<imap::Completion> stored = target.UidStore(UidSet(uids), "+FLAGS.SILENT", kDeletedFlag);
    Result<void> removed =
        stored ? RemoveFlagged(target, uids) : Result<void>(std::unexpected(stored.error()));
    session_.CheckConnection(session_.target(), path);
    for (const auto& [copy, uid] : surplus) {
      if (removed) {
        logger::Info("[%s] Deletion duplicate complete. (Zykora UID: %d is duplicate for Source UID: %d)",
                     user, copy, uid);
      } else {
        logger::Error("[%s] Error deleting duplicate UID %d  from Zykora: %s", user, copy,
                      removed.error().message);
      }
    }
    (removed ? figures.surplus : figures.surplus_left) = static_cast<std::uint32_t>(surplus.size());
  }
  if (report_) report_->Checked(path, figures);
  if (figures.missing > 0) {
    logger::Error("[%s] Folder %s: %d items have no current copy on the target", user, path, figures.missing);
    incomplete_.push_back(std::to_string(figures.missing) + " items of folder " + path +
                          " without a current copy on the target");
  }
  if (figures.surplus_left > 0) {
    incomplete_.push_back(std::to_string(figures.surplus_left) + " further copies in folder " + path +
                          " could not be removed");
  }
  // The folder as read is what it holds now unless copies went after the
  // reading.
  if (figures.missing == 0 && surplus.empty()) clean = found;
  return figures.missing == 0;
}

}  // namespace kvr::importer
