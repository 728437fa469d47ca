#include "importer/verify.h"

#include <new>

#include "imap/client.h"
#include "importer/logout_guard.h"
#include "logger/logger.h"
#include "mime/message.h"

namespace kvr::importer {
namespace {

// The copies in the target folder `path`, opened read-only; every item
// counts as having none when the folder is empty.
Result<CopyIndex> ReadCopies(imap::Client& target, const std::string& path) {
  auto examined = target.Examine(path);
  if (!examined) return std::unexpected(examined.error());
  CopyIndex index;
  if (examined->exists == 0) return index;
  if (auto read = ReadCopyIndex(target, index); !read) return std::unexpected(read.error());
  return index;
}

void VerifyFolder(Importer& i, std::string_view type, const std::string& path, VerifiedFolder& out) {
  imap::Client& source = i.SourceServer.Client->client();
  imap::Client& target = i.ZykoraServer.Client->client();
  CopyIndex index;
  out.target_exists = i.CheckFolder(path) == type;
  if (out.target_exists) {
    auto copies = ReadCopies(target, path);
    if (!copies) {
      i.CheckConnection(i.ZykoraServer, path);
      out.error = "cannot read the target folder: " + copies.error().message;
      return;
    }
    index = std::move(*copies);
  }
  auto examined = source.Examine(path);
  if (!examined) {
    i.CheckConnection(i.SourceServer, path);
    out.error = "cannot open the source folder: " + examined.error().message;
    return;
  }
  if (examined->exists == 0) return;
  auto handle = [&](imap::Response& response) {
    auto fetch = imap::ParseFetch(response);
    if (!fetch || fetch->body == nullptr) return;  // a flags-only update
    const std::uint32_t uid = fetch->uid.value_or(0);
    ++out.items;
    if (fetch->body->kind == imap::Kind::kLiteral && fetch->body->text.empty() && fetch->body->number > 0) {
      out.not_migratable.push_back({uid, "larger than max_item_size"});
      return;
    }
    std::string raw = imap::TakeFetchBody(response);
    mime::Decoded converted;
    try {
      converted = i.Convert(type, parsers::FetchedItem{uid, raw, &raw});
    } catch (const std::bad_alloc&) {
      out.not_migratable.push_back({uid, "not enough memory to convert the item"});
      return;
    }
    if (converted.error) {
      out.not_migratable.push_back({uid, converted.error->message});
      return;
    }
    const std::vector<std::uint32_t> copies = index.Copies(uid);
    if (copies.empty()) {
      out.missing.push_back(uid);
    } else if (copies.size() > 1) {
      out.duplicates.push_back(uid);
    } else if (index.IsCurrent(uid, copies.back(), converted.message.Hash)) {
      ++out.current;
    } else {
      out.stale.push_back(uid);
    }
  };
  if (auto fetched = source.Fetch("1:*", "UID BODY.PEEK[]", handle); !fetched) {
    i.CheckConnection(i.SourceServer, path);
    out.error = "cannot read the source folder: " + fetched.error().message;
  }
}

}  // namespace

bool Verification::AllCurrent() const {
  for (const VerifiedFolder& f : folders) {
    if (!f.AllCurrent()) return false;
  }
  return true;
}

Verification Verify(Importer& i, const std::string& user, const std::string& password) {
  Verification out;
  out.user = user;
  i.SetAccount(user, password);
  LogoutGuard logout({&i.ZykoraServer, &i.SourceServer});
  i.InitConnections();
  i.DetectServerType();
  i.SetParsers();
  out.source_kind = i.Type;
  out.source_version = i.SourceServer.Version;
  i.Authenticate(i.SourceServer, user, password);
  i.Authenticate(i.ZykoraServer, user, password);

  auto source_folders = i.SourceParser->GetFolders(*i.SourceServer.Client);
  if (!source_folders) {
    logger::Panic("[%s] Cannot get the source server folders: %s", i.Account.Shown,
                  source_folders.error().message);
  }
  i.SourceFolders = std::move(*source_folders);
  if (auto r = i.ZykoraServer.Client->ZykStart(kZykProtocolVersion); !r) {
    logger::Panic("[%s] Cannot start zyk extension %s", i.Account.Shown, r.error().message);
  }
  auto target_folders = i.ZykoraParser->GetFolders(*i.ZykoraServer.Client);
  if (!target_folders) {
    logger::Panic("[%s] Cannot get the zykora server folders:  %s", i.Account.Shown,
                  target_folders.error().message);
  }
  i.ZykoraFolders = std::move(*target_folders);

  for (const auto& [type, key] :
       {std::pair{"NOTES", "Migrate.notes"}, std::pair{"CONTACTS", "Migrate.contacts"},
        std::pair{"EVENTS", "Migrate.events"}, std::pair{"TASKS", "Migrate.tasks"}}) {
    if (!i.Config.GetBool(key)) continue;
    for (const auto& [path, folder] : *i.SourceFolders.Table(type)) {
      VerifiedFolder f;
      f.path = path;
      f.type = type;
      VerifyFolder(i, type, path, f);
      out.folders.push_back(std::move(f));
    }
  }
  return out;
}

}  // namespace kvr::importer
