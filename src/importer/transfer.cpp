// Item transfer: every item of a source folder is converted, looked up on
// the target by its source reference, and skipped, replaced or appended.
#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <new>
#include <optional>
#include <string>

#include "common/text.h"
#include "imap/client.h"
#include "importer/copy_index.h"
#include "importer/importer.h"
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

// Selects `path` on `client` unless it is the selected folder already.
Result<void> EnsureSelected(imap::Client& client, const std::string& path) {
  if (client.state() == imap::State::kSelected && client.selected() && client.selected()->name == path &&
      !client.selected()->read_only) {
    return {};
  }
  auto r = client.Select(path);
  if (!r) return std::unexpected(r.error());
  return {};
}

const std::vector<std::string> kDeletedFlag = {"\\Deleted"};

}  // namespace

mime::Decoded Importer::Convert(std::string_view type, const parsers::FetchedItem& item) const {
  if (type == "NOTES") return SourceParser->ParseNote(item);
  if (type == "TASKS") return SourceParser->ParseTask(item);
  if (type == "EVENTS") return SourceParser->ParseEvent(item);
  return SourceParser->ParseContact(item);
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

static constexpr ImportTexts kNotesTexts{"NOTES", "[%s] Start importing NOTES",
                                         "[%s] Folder: %s Imported: %d / %d",
                                         "[%s] Import NOTES: Done (%d / %d)"};
static constexpr ImportTexts kTasksTexts{"TASKS", "[%s] Start importing TASKS ...",
                                         "[%s] Folder %s Imported: %d / %d",
                                         "[%s] Import TASKS:  Done (%d / %d)"};
static constexpr ImportTexts kEventsTexts{"EVENTS", "[%s] Start importing EVENTS ...",
                                          "[%s] Folder %s Imported: %d/%d",
                                          "[%s] Import EVENTS:  Done (%d/%d)"};
static constexpr ImportTexts kContactsTexts{"CONTACTS", "[%s] Start importing CONTACTS ...",
                                            "[%s] Folder %s Imported: %d/%d",
                                            "[%s] Import CONTACTS:  Done (%d/%d)"};

void Importer::ImportNotes() { ImportType(kNotesTexts); }
void Importer::ImportTasks() { ImportType(kTasksTexts); }
void Importer::ImportEvents() { ImportType(kEventsTexts); }
void Importer::ImportContacts() { ImportType(kContactsTexts); }

void Importer::ImportType(const ImportTexts& texts) {
  const std::string& user = Account.Shown;
  logger::Info(texts.start, user);
  CreateFolders(texts.type);
  std::uint32_t imported = 0, total = 0;
  for (auto& [path, folder] : *SourceFolders.Table(texts.type)) {
    if (folder->SkipImport) {
      logger::Info("[%s] Skip import folder: %s", user, path);
      continue;
    }
    auto [n, of] = importEmails(texts.type, path);
    logger::Info(texts.folder, user, path, n, of);
    imported += n;
    total += of;
  }
  logger::Info(texts.done, user, imported, total);
}

void Importer::CheckConnection(const ServerIMAP& server, const std::string& path) const {
  if (!server.Client || !server.Client->client().Broken()) return;
  const std::string cause = server.Client->client().BreakCause();
  if (&server == &SourceServer) {
    logger::Panic("[%s] Lost the connection to the source server in folder %s: %s", Account.Shown, path,
                  cause);
  }
  logger::Panic("[%s] Lost the connection to the Zykora server in folder %s: %s", Account.Shown, path, cause);
}

std::pair<std::uint32_t, std::uint32_t> Importer::importEmails(std::string_view type,
                                                               const std::string& path) {
  const std::string& user = Account.Shown;
  imap::Client& source = SourceServer.Client->client();
  // Pipelined, the target folder's copies are looked up on a thread of its
  // own while the source folder is selected.
  std::future<Result<CopyIndex>> copies;
  if (Pipeline) {
    copies = std::async(std::launch::async, [this, &path] {
      logger::FatalRaises raises;
      return LookUpCopies(path);
    });
  }
  auto selected = source.Select(path);
  if (!selected) {
    if (copies.valid()) copies.wait();
    CheckConnection(SourceServer, path);
    logger::Info("[%s] Cannot select folder %s from source server %s", user, path, selected.error().message);
    FolderNotMigrated(type, path, 0, "cannot select the source folder: " + selected.error().message);
    return {0, 0};
  }
  const std::uint32_t total = selected->exists;
  logger::Info("[%s] Start importing folder %s (%d messages)", user, path, total);
  if (Report) Report->BeginFolder(path, type, total);
  FolderTransfer transfer;
  transfer.seen.Reserve(total);
  if (Pipeline) {
    // Nothing is appended into a folder whose copies could not be read:
    // every item would be taken for new and copied again.
    Result<CopyIndex> index = copies.get();
    if (index) {
      transferPipelined(type, path, std::move(*index), transfer);
    } else {
      transfer.failure = "cannot read the copies in the target folder: " + index.error().message;
    }
  } else {
    transferOneByOne(type, path, transfer);
  }
  if (transfer.failure.empty()) {
    // A transfer that wrote nothing found exactly one current copy of every
    // item it saw; only what was written, or not known, is read again.
    if (transfer.wrote) CheckCopies(type, path, total, transfer);
  } else {
    FolderNotMigrated(type, path, total, transfer.failure);
  }
  if (Report) Report->EndFolder();
  return {transfer.imported, total};
}

std::optional<mime::Message> Importer::ConvertFetched(std::string_view type, const std::string& path,
                                                      imap::Response& response) const {
  const std::string& user = Account.Shown;
  auto fetch = imap::ParseFetch(response);
  if (!fetch) return std::nullopt;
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
        user, uid, path, fetch->body->number, SourceServer.MaxItemSize >> 20);
    if (Report) Report->ConversionFailed(uid, "larger than max_item_size");
    return std::nullopt;
  }
  std::string raw = imap::TakeFetchBody(response);
  mime::Decoded converted;
  try {
    converted = Convert(type, parsers::FetchedItem{uid, raw, &raw});
  } catch (const std::bad_alloc&) {
    // Too large to convert here: skipped like any item that does not
    // convert; the next one may well fit.
    converted = mime::Decoded{};
    converted.message.UID = uid;
    converted.error = kvr::Error{"not enough memory to convert the item", 0};
  }
  std::string().swap(raw);  // only the converted item is needed from here
  if (converted.error) {
    logger::Info("[%s] Error importing message type %s, Message UID: %d, Error: %s. Skipping...", user, type,
                 converted.message.UID, converted.error->message);
    logger::Trace("[%s] Error decoding message: %s Message Body: %s", user, converted.error->message,
                  converted.message.Body);
    if (Report) Report->ConversionFailed(converted.message.UID, converted.error->message);
    return std::nullopt;
  }
  return std::move(converted.message);
}

namespace {

// Logs the message that is about to be written, at trace level.
void TraceWrite(const std::string& user, const mime::Message& msg) {
  if (!logger::TraceEnabled()) return;
  logger::Trace(
      "\r\n\r\n [%s] ------------------------------------------ WRITE MESSAGE UID: "
      "%d ----------------------------\r\n\r\n%s",
      user, msg.UID, msg.GetMessage());
}

// The stamped message as a literal written piece by piece: a large item is
// not joined into one more buffer. Borrows `msg`.
imap::LiteralSource StampedLiteral(mime::Message& msg) {
  msg.AddZykHeader();
  return imap::LiteralSource{msg.MessageSize(), [&msg](const auto& sink) { msg.WriteMessage(sink); }};
}

// An item whose current copy carries its hash is skipped.
void LogSame(const std::string& user, std::uint32_t uid, std::uint32_t copy) {
  logger::Info("[%s] Source item (UID: %d) is the same. Already migrated (Zykora UID: %d). Skipping...", user,
               uid, copy);
}

// "1,3,5:7" for ascending or unordered UIDs.
std::string UidSet(std::vector<std::uint32_t> uids) {
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::string out;
  for (std::size_t i = 0; i < uids.size();) {
    std::size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(uids[i]);
    if (j > i) out += ":" + std::to_string(uids[j]);
    i = j + 1;
  }
  return out;
}

// Bounds of the APPENDs that may be on their way to the target at once.
constexpr std::size_t kWindowCommands = 512;
constexpr std::uint64_t kWindowBytes = 16u << 20;

}  // namespace

void Importer::transferOneByOne(std::string_view type, const std::string& path, FolderTransfer& out) {
  const std::string& user = Account.Shown;
  Counter counter;
  imap::Client& source = SourceServer.Client->client();
  imap::Client& target = ZykoraServer.Client->client();
  // Copies flagged \Deleted and not yet expunged: they go with the next
  // expunge, at the latest at the end of the folder.
  std::vector<std::uint32_t> flagged;
  auto expunge_flagged = [&] {
    (void)RemoveFlagged(flagged);  // a failure leaves them to the check
    CheckConnection(ZykoraServer, path);
    flagged.clear();
  };

  // Each FETCH response is handled as it arrives and released when the
  // handler returns, so memory does not grow with the folder. A lost target
  // connection raises out of the handler, which abandons the FETCH.
  auto handle = [&](imap::Response& response) {
    std::optional<mime::Message> converted = ConvertFetched(type, path, response);
    if (!converted) return;
    mime::Message& msg = *converted;
    out.seen.Add(msg.UID, msg.Hash);

    auto found = getImportedUID(path, msg.UID);
    if (!found) {
      out.wrote = true;  // what the target holds of it is not known
      // Without knowing what the target holds, an APPEND could double the
      // item: it is left for a later run.
      CheckConnection(ZykoraServer, path);
      logger::Error("[%s] Cannot look up earlier copies of message (Source UID: %d): %s. Not imported.", user,
                    msg.UID, found.error().message);
      if (Report)
        Report->AppendFailed(msg.UID, "earlier copies could not be looked up: " + found.error().message);
      return;
    }
    const std::vector<std::uint32_t>& copies = *found;
    std::optional<std::uint32_t> outdated;
    if (!copies.empty()) {
      const std::uint32_t current = copies.back();
      for (std::size_t k = 0; k + 1 < copies.size(); ++k) {
        out.wrote = true;
        auto r = target.UidStore(std::to_string(copies[k]), "+FLAGS.SILENT", kDeletedFlag);
        if (!r) {
          CheckConnection(ZykoraServer, path);
          logger::Error("[%s] Error deleting duplicate UID %d  from Zykora: %s", user, copies[k],
                        r.error().message);
        } else {
          logger::Info(
              "[%s] Deletion duplicate complete. (Zykora UID: %d is duplicate for "
              "Source UID: %d)",
              user, copies[k], msg.UID);
          flagged.push_back(copies[k]);
          if (Report) Report->SurplusFlagged();
        }
      }
      const bool same = HasSameHash(msg.Hash, current, path);
      CheckConnection(ZykoraServer, path);
      if (same) {
        if (Report) Report->Unchanged();
        return LogSame(user, msg.UID, current);
      }
      outdated = current;
    }

    out.wrote = true;
    TraceWrite(user, msg);
    // The new version goes in before the outdated copy is flagged, so a
    // refused APPEND leaves the target with the copy it had.
    const imap::InternalDate date = ToInternalDate(msg.Date);
    const imap::LiteralSource literal = StampedLiteral(msg);
    if (auto r = target.Append(path, {}, date, literal); !r) {
      CheckConnection(ZykoraServer, path);
      logger::Error("[%s] Error appending message: %s", user, r.error().message);
      if (Report) Report->AppendFailed(msg.UID, r.error().message);
      return;
    }
    if (outdated) {
      if (auto r = target.UidStore(std::to_string(*outdated), "+FLAGS.SILENT", kDeletedFlag); !r) {
        CheckConnection(ZykoraServer, path);
        logger::Error("[%s] Error deleting duplicate UID %d from Zykora", user, *outdated);
      } else {
        logger::Info(
            "[%s] Source item (Source UID: %d) is newer. Deleting item in the "
            "destination (UID: %d)",
            user, msg.UID, *outdated);
        flagged.push_back(*outdated);
      }
      expunge_flagged();
    }
    counter.Next();
    logger::Info("[%s] Message (Source UID: %d) was successfully imported.", user, msg.UID);
    if (Report) outdated ? Report->Replaced() : Report->Appended();
  };

  // A connection lost in the middle ends the user's migration, after the
  // items that arrived before the break were handled; a FETCH the server
  // refuses leaves the folder not migrated.
  auto fetched = source.Fetch("1:*", "UID BODY[]", handle);
  if (!flagged.empty()) expunge_flagged();
  out.imported = counter.Value();
  if (!fetched) SourceFetchFailed(path, fetched.error(), out);
}

Result<CopyIndex> Importer::LookUpCopies(const std::string& path) {
  CopyIndex index;
  imap::Client& target = ZykoraServer.Client->client();
  if (auto r = EnsureSelected(target, path); !r) {
    CheckConnection(ZykoraServer, path);
    logger::Info("[%s] Cannot select folder %s on zyk server: %s", Account.Shown, path, r.error().message);
    return std::unexpected(r.error());
  }
  if (auto looked = ReadCopyIndex(target, index); !looked) {
    CheckConnection(ZykoraServer, path);
    logger::Info("[%s] Cannot look up earlier copies in folder %s on zyk server: %s", Account.Shown, path,
                 looked.error().message);
    return std::unexpected(looked.error());
  }
  return index;
}

void Importer::SourceFetchFailed(const std::string& path, const kvr::Error& error, FolderTransfer& out) {
  CheckConnection(SourceServer, path);
  logger::Info("[%s] Cannot fetch folder %s from source server %s", Account.Shown, path, error.message);
  out.failure = "cannot fetch the source folder: " + error.message;
}

void Importer::transferPipelined(std::string_view type, const std::string& path, CopyIndex index,
                                 FolderTransfer& out) {
  const std::string& user = Account.Shown;
  Counter counter;
  imap::Client& source = SourceServer.Client->client();
  imap::Client& target = ZykoraServer.Client->client();
  const bool nonsync = target.HasCapability("LITERAL+");

  // Copies to flag once the folder's items are in: surplus ones, and the
  // outdated ones whose new version was appended. {target UID, source UID}.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> surplus, replaced;
  struct InFlight {
    std::string tag;
    std::uint32_t uid;
    std::optional<std::uint32_t> outdated;
    std::uint64_t size;
  };
  std::deque<InFlight> window;
  std::uint64_t window_bytes = 0;

  // The outcome of one APPEND, logged in source order.
  auto settle = [&](std::uint32_t uid, std::optional<std::uint32_t> outdated,
                    const Result<imap::Completion>& done) {
    if (!done) {
      CheckConnection(ZykoraServer, path);
      logger::Error("[%s] Error appending message: %s", user, done.error().message);
      if (Report) Report->AppendFailed(uid, done.error().message);
      return;
    }
    std::uint32_t appended = 0;
    if (done->code == "APPENDUID" && done->code_args.size() == 2 && done->code_args[1].IsNumber()) {
      appended = static_cast<std::uint32_t>(std::min<std::uint64_t>(done->code_args[1].number, UINT32_MAX));
    }
    if (outdated) {
      index.Replace(uid, appended);
      replaced.emplace_back(*outdated, uid);
    }
    counter.Next();
    logger::Info("[%s] Message (Source UID: %d) was successfully imported.", user, uid);
    if (Report) outdated ? Report->Replaced() : Report->Appended();
  };
  auto retire_oldest = [&] {
    InFlight oldest = std::move(window.front());
    window.pop_front();
    window_bytes -= oldest.size;
    settle(oldest.uid, oldest.outdated, target.Await(oldest.tag));
  };

  auto handle = [&](imap::Response& response) {
    std::optional<mime::Message> converted = ConvertFetched(type, path, response);
    if (!converted) return;
    mime::Message& msg = *converted;
    out.seen.Add(msg.UID, msg.Hash);
    std::optional<std::uint32_t> outdated;
    const std::vector<std::uint32_t> copies = index.Copies(msg.UID);
    if (!copies.empty()) {
      const std::uint32_t current = copies.back();
      for (std::size_t k = 0; k + 1 < copies.size(); ++k) surplus.emplace_back(copies[k], msg.UID);
      if (index.IsCurrent(msg.UID, current, msg.Hash)) {
        if (Report) Report->Unchanged();
        return LogSame(user, msg.UID, current);
      }
      outdated = current;
    }

    out.wrote = true;
    TraceWrite(user, msg);
    const imap::InternalDate date = ToInternalDate(msg.Date);
    const imap::LiteralSource literal = StampedLiteral(msg);
    const imap::Command append = imap::AppendCommand(path, {}, date, literal);
    if (!nonsync) {
      // Each literal waits for the server's continuation: one at a time,
      // while the source stream keeps arriving.
      settle(msg.UID, outdated, target.Execute(append));
      return;
    }
    auto tag = target.Begin(append);  // the whole item is written here
    if (!tag) {
      settle(msg.UID, outdated, std::unexpected(tag.error()));
      return;
    }
    window.push_back(InFlight{*tag, msg.UID, outdated, literal.size});
    window_bytes += literal.size;
    while (window.size() >= kWindowCommands || window_bytes > kWindowBytes) retire_oldest();
  };

  // A connection lost in the middle ends the user's migration, after the
  // items that arrived before the break were handled and their outdated
  // copies removed; a FETCH the server refuses leaves the folder not
  // migrated.
  auto fetched = source.Fetch("1:*", "UID BODY[]", handle);
  while (!window.empty()) retire_oldest();
  if (!surplus.empty() || !replaced.empty()) out.wrote = true;
  FlagOutdated(path, surplus, replaced);
  out.imported = counter.Value();
  if (!fetched) SourceFetchFailed(path, fetched.error(), out);
}

void Importer::FlagOutdated(const std::string& path,
                            const std::vector<std::pair<std::uint32_t, std::uint32_t>>& surplus,
                            const std::vector<std::pair<std::uint32_t, std::uint32_t>>& replaced) {
  if (surplus.empty() && replaced.empty()) return;
  const std::string& user = Account.Shown;
  imap::Client& target = ZykoraServer.Client->client();
  std::vector<std::uint32_t> uids;
  for (const auto& [copy, uid] : surplus) uids.push_back(copy);
  for (const auto& [copy, uid] : replaced) uids.push_back(copy);
  // One STORE for the folder; the old copies go with one EXPUNGE.
  auto stored = target.UidStore(UidSet(uids), "+FLAGS.SILENT", kDeletedFlag);
  if (!stored) CheckConnection(ZykoraServer, path);
  for (const auto& [copy, uid] : surplus) {
    if (!stored) {
      logger::Error("[%s] Error deleting duplicate UID %d  from Zykora: %s", user, copy,
                    stored.error().message);
    } else {
      logger::Info("[%s] Deletion duplicate complete. (Zykora UID: %d is duplicate for Source UID: %d)", user,
                   copy, uid);
      if (Report) Report->SurplusFlagged();
    }
  }
  for (const auto& [copy, uid] : replaced) {
    if (!stored) {
      logger::Error("[%s] Error deleting duplicate UID %d from Zykora", user, copy);
    } else {
      logger::Info("[%s] Source item (Source UID: %d) is newer. Deleting item in the destination (UID: %d)",
                   user, uid, copy);
    }
  }
  if (stored) {
    (void)RemoveFlagged(uids);  // a failure leaves them to the check
    CheckConnection(ZykoraServer, path);
  }
}

Result<void> Importer::RemoveFlagged(const std::vector<std::uint32_t>& uids) {
  imap::Client& target = ZykoraServer.Client->client();
  Result<imap::Completion> done = std::unexpected(kvr::Error{"nothing to remove", 0});
  if (target.HasCapability("UIDPLUS")) {
    if (uids.empty()) return {};
    done = target.UidExpunge(UidSet(uids));
  } else {
    done = target.Expunge();
  }
  if (!done) return std::unexpected(done.error());
  return {};
}

void Importer::CheckCopies(std::string_view type, const std::string& path, std::uint32_t total,
                           const FolderTransfer& transfer) {
  const SeenItems& seen = transfer.seen;
  if (seen.empty()) return;  // nothing that must be there
  const std::string& user = Account.Shown;
  imap::Client& target = ZykoraServer.Client->client();
  CopyIndex index;
  Result<void> read = EnsureSelected(target, path);
  if (read) read = ReadCopyIndex(target, index);
  if (!read) {
    CheckConnection(ZykoraServer, path);
    logger::Error("[%s] Cannot check the copies in folder %s on zyk server: %s", user, path,
                  read.error().message);
    FolderNotMigrated(type, path, total,
                      "cannot check the copies in the target folder: " + read.error().message);
    return;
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
    Result<void> removed = stored ? RemoveFlagged(uids) : Result<void>(std::unexpected(stored.error()));
    CheckConnection(ZykoraServer, path);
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
  if (Report) Report->Checked(path, figures);
  if (figures.missing > 0) {
    logger::Error("[%s] Folder %s: %d items have no current copy on the target", user, path, figures.missing);
    incomplete_.push_back(std::to_string(figures.missing) + " items of folder " + path +
                          " without a current copy on the target");
  }
  if (figures.surplus_left > 0) {
    incomplete_.push_back(std::to_string(figures.surplus_left) + " further copies in folder " + path +
                          " could not be removed");
  }
}

Result<std::vector<std::uint32_t>> Importer::getImportedUID(const std::string& path,
                                                            std::uint32_t source_uid) {
  imap::Client& target = ZykoraServer.Client->client();
  (void)EnsureSelected(target, path);
  // The blank after the UID keeps OUID-12 from matching OUID-123.
  return target.UidSearchHeader(mime::kSourceRefHeader, "OUID-" + std::to_string(source_uid) + " ");
}

bool Importer::HasSameHash(std::string_view hash, std::uint32_t uid, const std::string& path) {
  imap::Client& target = ZykoraServer.Client->client();
  if (auto r = EnsureSelected(target, path); !r) {
    logger::Info("[%s] Cannot select folder %s on zyk server: %s", Account.Shown, path, r.error().message);
    return false;
  }
  auto fetched = target.UidFetch(std::to_string(uid), "BODY[]");
  if (!fetched) return false;
  for (const imap::Response& r : fetched->data) {
    auto view = imap::ParseFetch(r);
    if (!view) continue;
    mime::Decoded d =
        mime::DecodeResponse(imap::FetchBody(r).value_or(std::string_view()), view->uid.value_or(0));
    if (d.error) return false;
    std::string ref = d.message.Header.Get(mime::kSourceRefHeader);
    return ref.find("HASH-" + std::string(hash)) != std::string::npos;
  }
  return false;
}

}  // namespace kvr::importer
