/*
 * Compares source folders of the enabled types with the target folders of the same path and
 * records the state of every item's copies. Verify prepares one Session, then VerifyFolder indexes
 * a folder's target copies before it streams the source items past that index. Each item is
 * converted as in a migration, because the hash compared is that of the converted message. A
 * folder that cannot be read keeps an error text in its result.
 */
#include "importer/verify.h"

#include <algorithm>
#include <new>

#include "imap/client.h"
#include "importer/copy_index.h"
#include "importer/logout_guard.h"
#include "importer/session.h"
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

void VerifyFolder(Session& i, std::string_view type, const std::string& path, VerifiedFolder& out) {
  imap::Client& source = i.source().client->client();
  imap::Client& target = i.target().client->client();
  CopyIndex index;
  // A target folder that is absent or of another type leaves the index empty, so every item that
  // converts is reported missing.
  out.target_exists = i.TargetTypeOf(path) == type;
  if (out.target_exists) {
    auto copies = ReadCopies(target, path);
    if (!copies) {
      i.CheckConnection(i.target(), path);
      out.error = "cannot read the target folder: " + copies.error().message;
      return;
    }
    index = std::move(*copies);
  }
  auto examined = source.Examine(path);
  if (!examined) {
    i.CheckConnection(i.source(), path);
    out.error = "cannot open the source folder: " + examined.error().message;
    return;
  }
  std::vector<std::uint32_t> listed;  // every UID the source folder holds
  // Copies of items deleted at the source, once the whole folder was listed
  // (as many UIDs as it holds: an item a server left out of its answer must
  // not make its copy look orphaned).
  auto find_deleted = [&] {
    // One UID can arrive in several responses, such as the item and a later flag update. UIDs 7,
    // 5, 7 become 5, 7, and that size of 2 is compared with the folder's count.
    std::sort(listed.begin(), listed.end());
    listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
    const auto& status = source.selected();
    if (status && status->exists == listed.size()) out.deleted_at_source = index.Orphans(listed);
  };
  // With nothing at the source, all copies indexed on the target count as deleted there.
  if (examined->exists == 0) return find_deleted();
  auto handle = [&](imap::Response& response) {
    auto fetch = imap::ParseFetch(response);
    // Recorded before the body is looked at, so an item that is too large or does not convert
    // still counts as present at the source.
    if (fetch && fetch->uid) listed.push_back(*fetch->uid);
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
    // The number of copies is judged before their hash: an item with two copies is a duplicate
    // even if one of them is current.
    const std::vector<std::uint32_t> copies = index.Copies(uid);
    if (copies.empty()) {
      out.missing.push_back(uid);
    } else if (copies.size() > 1) {
      out.duplicates.push_back(uid);
    } else if (index.IsCurrent(uid, copies.back(), converted.message.hash)) {
      ++out.current;
    } else {
      out.stale.push_back(uid);
    }
  };
  if (auto fetched = source.Fetch("1:*", "UID BODY.PEEK[]", handle); !fetched) {
    i.CheckConnection(i.source(), path);
    out.error = "cannot read the source folder: " + fetched.error().message;
    return;
  }
  find_deleted();
}

}  // namespace

// True as well when no folder was verified.
bool Verification::AllCurrent() const {
  for (const VerifiedFolder& f : folders) {
    if (!f.AllCurrent()) return false;
  }
  return true;
}

Verification Verify(const Settings& settings, const std::string& user, const std::string& password) {
  Verification out;
  out.user = user;
  Session i(settings);
  i.SetAccount(user, password);
  // Declared after the session, so it is destroyed first, while the two servers it points to still
  // exist.
  LogoutGuard logout({&i.target(), &i.source()});
  i.ConnectBoth();
  i.DetectSource();
  i.ChooseParsers();
  out.source_kind = i.source_kind();
  out.source_version = i.source_version();
  i.LogIn(i.source());
  i.LogIn(i.target());
  i.ReadSourceFolders();
  out.excluded = i.excluded_folders();
  i.StartTarget(false);

  for (std::string_view type : settings.EnabledTypes()) {
    for (const auto& [path, folder] : *i.source_folders().Table(type)) {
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
