// The migration run of one user and the creation of target folders.
#include "imap/client.h"
#include "importer/importer.h"
#include "importer/logout_guard.h"
#include "importer/protocol.h"
#include "logger/logger.h"
#include "zykimap/connection.h"

namespace kvr::importer {

Importer::Importer(const Settings& settings) : session_(settings), protocol_(Protocol::For(settings)) {}

namespace {

// Writes the folder states back when the run ends, however it ends.
class StatesSaver {
 public:
  StatesSaver(const FolderStates& states, const std::string& file, const std::string& user)
      : states_(states), file_(file), user_(user) {}
  StatesSaver(const StatesSaver&) = delete;
  StatesSaver& operator=(const StatesSaver&) = delete;
  // Runs during unwinding too, so a save that fails is logged, not thrown: an exception leaving a
  // destructor would end the process. Without a file name or without a change nothing is written.
  ~StatesSaver() {
    if (file_.empty() || !states_.changed()) return;
    if (auto saved = states_.Save(file_); !saved) {
      logger::Error("[%s] Cannot write the folder states, the next run compares every item: %s", user_,
                    saved.error().message);
    }
  }

 private:
  // References, not copies: the destructor has to see the states as the run left them, not as they
  // were loaded. What they refer to must outlive this object.
  const FolderStates& states_;
  const std::string& file_;
  const std::string& user_;
};

}  // namespace

// Starts by dropping what an earlier run left in incomplete_ and states_. A folder that cannot be
// set up is noted in incomplete_ and the run goes on; the notes make it fail at the end. A failure
// raised in between leaves through the two guards, destroyed in reverse order: first the logout,
// then the saving of the states.
void Importer::Run(const std::string& user, const std::string& password) {
  session_.SetAccount(user, password);
  incomplete_.clear();
  states_ = FolderStates{};
  if (!state_file_.empty()) {
    std::string problem;
    states_ = FolderStates::Load(state_file_, &problem);
    if (!problem.empty()) {
      logger::Info("[%s] Cannot read the folder states, every item is compared: %s", session_.account().shown,
                   problem);
    }
  }
  StatesSaver save_states(states_, state_file_, session_.account().shown);
  // Logs out target first, then source (pipelined, both at once). In place
  // before the first connection: a failure to reach the target still logs
  // out of the source.
  LogoutGuard logout({&session_.target(), &session_.source()}, protocol_->LogoutTogether());
  protocol_->SetUp(session_);
  if (report_) {
    for (const auto& [path, type] : session_.excluded_folders()) report_->FolderExcluded(path, type);
  }

  for (std::string_view type : session_.settings().EnabledTypes()) Import(type);

  // Raised last, so that each enabled type has had its turn. Two notes are joined as "folder A not
  // migrated (x); folder B not migrated (y)".
  if (!incomplete_.empty()) {
    std::string why;
    for (const std::string& s : incomplete_) why += (why.empty() ? "" : "; ") + s;
    logger::Panic("[%s] Migration incomplete: %s", user, why);
  }
}

// Needs the folders of both sides in the session. A path the target lacks is created, an untyped
// empty one is given the type, one of the same type is used as it is, and any other is a failure
// of that folder alone.
void Importer::CreateFolders(std::string_view type) {
  const std::string& user = session_.account().shown;
  for (auto& [path, folder] : *session_.source_folders().Table(type)) {
    if (folder->skip_import) continue;  // left out by the folder discovery
    // Looked up per path, as each creation replaces the target's listing. Creating A/B may make
    // the server create A as well, which then turns up here as an untyped folder.
    std::string found = session_.TargetTypeOf(path);
    std::string failure;
    if (found.empty()) {
      if (auto r = CreateFolder(type, *folder); !r) {
        session_.CheckConnection(session_.target(), path);
        logger::Info("[%s] Error creating folder %s (type: %s): %s", user, path, type, r.error().message);
        failure = "cannot create the target folder: " + r.error().message;
      } else {
        logger::Info("[%s] New Folder %s (type: %s) created.", user, path, type);
      }
    } else if (found == "OTHERS" && TargetFolderEmpty(path)) {
      // An untyped folder without messages is what a CREATE cut off before
      // its ZYKSETTYPE leaves behind: it is given its type and used.
      Result<parsers::FolderMap> relisted = std::unexpected(kvr::Error{"not listed"});
      Result<void> r = SetFolderType(type, path, relisted);
      if (r && relisted) session_.target_folders() = std::move(*relisted);
      // The type may be set by now, but without a fresh listing target_folders() still shows the
      // folder as untyped, so it counts as failed.
      if (r && !relisted) r = std::unexpected(relisted.error());
      if (!r) {
        // Raises if the connection is gone, which ends the run. On an intact connection it returns
        // and only this folder fails.
        session_.CheckConnection(session_.target(), path);
        logger::Info("[%s] Error creating folder %s (type: %s): %s", user, path, type, r.error().message);
        failure = "cannot set the type of the target folder: " + r.error().message;
      } else {
        logger::Info("[%s] Folder %s had no type and no items: type %s set.", user, path, type);
      }
    } else if (found != type) {
      logger::Info("[%s] Folder %s exists with different type. Skip importing", user, path);
      failure = found == "OTHERS" ? "the target folder of this path has no type and holds messages"
                                  : "the target folder of this path has the type " + found;
    }
    // The same mark the folder discovery sets. The source count is fetched only here, since it
    // costs an EXAMINE.
    if (!failure.empty()) {
      folder->skip_import = true;
      FolderNotMigrated(type, path, SourceItemCount(path), failure);
    }
  }
}

// EXAMINE opens the folder read-only but makes it the selected one on this connection. A refusal
// gives false, so a folder that could not be looked at is not given a type.
bool Importer::TargetFolderEmpty(const std::string& path) {
  imap::Client& target = session_.target().client->client();
  auto examined = target.Examine(path);
  if (!examined) {
    session_.CheckConnection(session_.target(), path);
    return false;
  }
  return examined->exists == 0;
}

// The result is 0 for an empty folder and also for one the source refuses to open, so 0 does not
// prove that nothing was left behind.
std::uint32_t Importer::SourceItemCount(const std::string& path) {
  imap::Client& source = session_.source().client->client();
  auto examined = source.Examine(path);
  if (!examined) {
    session_.CheckConnection(session_.source(), path);
    return 0;
  }
  return examined->exists;
}

void Importer::FolderNotMigrated(std::string_view type, const std::string& path, std::uint32_t items,
                                 const std::string& reason) {
  incomplete_.push_back("folder " + path + " not migrated (" + reason + ")");
  if (report_) report_->FolderFailed(path, type, items, reason);
}

namespace {

// A vendor attribute that holds a 32-bit number.
std::optional<std::uint32_t> NumberAttr(const parsers::Folder& f, const std::string& name) {
  auto it = f.zyk_attrs.find(name);
  // 4294967295 still passes; 4294967296 is turned away here, before the cast below would wrap it
  // to 0.
  if (it == f.zyk_attrs.end() || !it->second.IsNumber() || it->second.number > UINT32_MAX) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(it->second.number);
}

}  // namespace

Result<void> Importer::CreateFolder(std::string_view type, const parsers::Folder& folder) {
  const std::string& path = folder.name;
  Result<parsers::FolderMap> listed = std::unexpected(kvr::Error{"not listed"});
  if (auto r = protocol_->ThenList(session_, imap::CreateCommand(path), listed); !r)
    return std::unexpected(r.error());
  if (!listed) return std::unexpected(listed.error());
  // Stored before SetFolderType, which looks up the new folder's ids in this listing.
  session_.target_folders() = std::move(*listed);

  Result<parsers::FolderMap> relisted = std::unexpected(kvr::Error{"not listed"});
  if (auto r = SetFolderType(type, path, relisted); !r) return r;
  if (relisted) session_.target_folders() = std::move(*relisted);
  logger::Info("[%s] Folder %s (%s) created successfully.", session_.account().shown, path, type);
  if (!relisted) return std::unexpected(relisted.error());
  return {};
}

// Works only on a path that target_folders() holds in `others`. It leaves that listing alone and
// hands the new one back in `relisted`, which may hold an error although this returns success:
// callers have to check both.
Result<void> Importer::SetFolderType(std::string_view type, const std::string& path,
                                     Result<parsers::FolderMap>& relisted) {
  // An untyped folder is listed among the others.
  auto it = session_.target_folders().others.find(path);
  if (it == session_.target_folders().others.end()) return Fail("Folder not found in Zykora after creation");
  auto fuid = NumberAttr(*it->second, "FUID");
  if (!fuid) return Fail("Unable to find FUID for " + path);
  auto fuserid = NumberAttr(*it->second, "FUSERID");
  if (!fuserid) return Fail("Unable to find FUSERID for " + path);
  if (auto r =
          protocol_->ThenList(session_, zykimap::ZykSetFolderTypeCommand(*fuserid, *fuid, type), relisted);
      !r) {
    return std::unexpected(r.error());
  }
  return {};
}

}  // namespace kvr::importer
