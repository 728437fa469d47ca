// The migration run of one user and the creation of target folders.
#include <functional>
#include <future>

#include "imap/client.h"
#include "importer/importer.h"
#include "importer/logout_guard.h"
#include "logger/logger.h"
#include "parsers/zykora.h"

namespace kvr::importer {
void Importer::Run(const std::string& user, const std::string& password) {
  SetAccount(user, password);
  incomplete_.clear();
  // Logs out target first, then source (pipelined, both at once). In place
  // before the first connection: a failure to reach the target still logs
  // out of the source.
  LogoutGuard logout({&ZykoraServer, &SourceServer}, Pipeline);
  if (Pipeline) {
    OpenBothSides(user, password);
  } else {
    InitConnections();
    DetectServerType();
    SetParsers();
    Authenticate(SourceServer, user, password);
    Authenticate(ZykoraServer, user, password);
    ReadSourceFolders();
    StartTarget(false);
  }

  if (Config.GetBool("Migrate.notes")) ImportNotes();
  if (Config.GetBool("Migrate.contacts")) ImportContacts();
  if (Config.GetBool("Migrate.events")) ImportEvents();
  if (Config.GetBool("Migrate.tasks")) ImportTasks();

  if (!incomplete_.empty()) {
    std::string why;
    for (const std::string& s : incomplete_) why += (why.empty() ? "" : "; ") + s;
    logger::Panic("[%s] Migration incomplete: %s", user, why);
  }
}

void Importer::OpenBothSides(const std::string& user, const std::string& password) {
  ZykoraParser = std::make_shared<parsers::Zykora>(Account.Email);
  // Each side waits on its own server's round trips; the target's run on
  // threads of their own. The target is only connected (greeting,
  // capabilities, TLS) while the source is identified and logged in: its
  // credentials go out only once the source is known to be supported and
  // has accepted them. A failure of the source's side goes first; the
  // futures' destructors wait for the target's threads before the
  // connections are logged out.
  std::future<void> connected = std::async(std::launch::async, [this] {
    logger::FatalRaises raises;
    ConnectTarget();
  });
  ConnectSource();
  if (auto fatal = IdentifySourceServer()) {
    connected.wait();
    logger::Fatal("%s", *fatal);
  }
  SetSourceParser();
  Authenticate(SourceServer, user, password);
  connected.get();
  std::future<void> target = std::async(std::launch::async, [this, &user, &password] {
    logger::FatalRaises raises;
    LoginAndStartTarget(user, password);
  });
  ReadSourceFolders();
  target.get();
}

void Importer::ReadSourceFolders() {
  auto source_folders = SourceParser->GetFolders(*SourceServer.Client);
  if (!source_folders) {
    logger::Panic("[%s] Cannot get the source server folders: %s", Account.Shown,
                  source_folders.error().message);
  }
  SourceFolders = std::move(*source_folders);
}

void Importer::LoginAndStartTarget(const std::string& user, const std::string& password) {
  imap::Client& target = ZykoraServer.Client->client();
  auto login = target.BeginLogin(user, password);
  if (!login) {
    if (login.error().code != imap::kErrRefused) RaiseLoginFailure(ZykoraServer, user, login.error());
    // Not sent (a credential that needs the server's go-ahead): one after
    // the other.
    Authenticate(ZykoraServer, user, password);
    StartTarget(true);
    return;
  }
  // ZYKSTART and the listing go out behind LOGIN; the server answers them
  // in order, and refuses them when it refused the login, which is
  // reported first.
  StartTarget(true, [&] {
    if (auto logged_in = target.AwaitLogin(*login); !logged_in) {
      RaiseLoginFailure(ZykoraServer, user, logged_in.error());
    }
  });
}

void Importer::StartTarget(bool pipelined, const std::function<void()>& before_outcome) {
  const std::string& user = Account.Shown;
  zykimap::CustomClient& target = *ZykoraServer.Client;
  Result<parsers::FolderMap> target_folders = std::unexpected(kvr::Error{"not listed", 0});
  Result<imap::Completion> started = std::unexpected(kvr::Error{"not started", 0});
  if (pipelined) {
    // The listing goes out right behind ZYKSTART; the server answers them
    // in order, so it lists with the extension started.
    auto tag = target->Begin(zykimap::ZykStartCommand(kZykProtocolVersion));
    if (tag) {
      target_folders = ZykoraParser->GetFolders(target);
      if (before_outcome) before_outcome();
      started = target->Await(*tag);
    } else {
      pipelined = false;  // nothing was sent
    }
  }
  if (!pipelined) {
    if (before_outcome) before_outcome();
    started = target.ZykStart(kZykProtocolVersion);
  }
  if (!started) logger::Panic("[%s] Cannot start zyk extension %s", user, started.error().message);
  if (!pipelined) target_folders = ZykoraParser->GetFolders(target);
  if (!target_folders) {
    logger::Panic("[%s] Cannot get the zykora server folders:  %s", user, target_folders.error().message);
  }
  ZykoraFolders = std::move(*target_folders);
}

std::string Importer::CheckFolder(std::string_view path) const {
  for (std::string_view type : parsers::kFolderTypes) {
    const parsers::FolderTable& table = *ZykoraFolders.Table(type);
    if (table.find(std::string(path)) != table.end()) return std::string(type);
  }
  return "";
}

void Importer::CreateFolders(std::string_view type) {
  const std::string& user = Account.Shown;
  for (auto& [path, folder] : *SourceFolders.Table(type)) {
    if (folder->SkipImport) continue;  // left out by the folder discovery
    std::string found = CheckFolder(path);
    std::string failure;
    if (found.empty()) {
      if (auto r = CreateFolder(type, *folder); !r) {
        CheckConnection(ZykoraServer, path);
        logger::Info("[%s] Error creating folder %s (type: %s): %s", user, path, type, r.error().message);
        failure = "cannot create the target folder: " + r.error().message;
      } else {
        logger::Info("[%s] New Folder %s (type: %s) created.", user, path, type);
      }
    } else if (found == "OTHERS" && TargetFolderEmpty(path)) {
      // An untyped folder without messages is what a CREATE cut off before
      // its ZYKSETTYPE leaves behind: it is given its type and used.
      Result<parsers::FolderMap> relisted = std::unexpected(kvr::Error{"not listed", 0});
      Result<void> r = SetFolderType(type, path, relisted);
      if (r && relisted) ZykoraFolders = std::move(*relisted);
      if (r && !relisted) r = std::unexpected(relisted.error());
      if (!r) {
        CheckConnection(ZykoraServer, path);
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
    if (!failure.empty()) {
      folder->SkipImport = true;
      FolderNotMigrated(type, path, SourceItemCount(path), failure);
    }
  }
}

bool Importer::TargetFolderEmpty(const std::string& path) {
  imap::Client& target = ZykoraServer.Client->client();
  auto examined = target.Examine(path);
  if (!examined) {
    CheckConnection(ZykoraServer, path);
    return false;
  }
  return examined->exists == 0;
}

std::uint32_t Importer::SourceItemCount(const std::string& path) {
  imap::Client& source = SourceServer.Client->client();
  auto examined = source.Examine(path);
  if (!examined) {
    CheckConnection(SourceServer, path);
    return 0;
  }
  return examined->exists;
}

void Importer::FolderNotMigrated(std::string_view type, const std::string& path, std::uint32_t items,
                                 const std::string& reason) {
  incomplete_.push_back("folder " + path + " not migrated (" + reason + ")");
  if (Report) Report->FolderFailed(path, type, items, reason);
}

namespace {

// A vendor attribute that holds a 32-bit number.
std::optional<std::uint32_t> NumberAttr(const parsers::Folder& f, const std::string& name) {
  auto it = f.ZykAttrs.find(name);
  if (it == f.ZykAttrs.end() || !it->second.IsNumber() || it->second.number > UINT32_MAX) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(it->second.number);
}

}  // namespace

Result<imap::Completion> Importer::ThenList(const imap::Command& command,
                                            Result<parsers::FolderMap>& listed) {
  zykimap::CustomClient& target = *ZykoraServer.Client;
  if (Pipeline) {
    if (auto tag = target->Begin(command)) {
      listed = ZykoraParser->GetFolders(target);
      return target->Await(*tag);
    }
    // Not sent (a name that needs the server's go-ahead for a literal): one
    // after the other.
  }
  auto done = target->Execute(command);
  if (done) listed = ZykoraParser->GetFolders(target);
  return done;
}

Result<void> Importer::CreateFolder(std::string_view type, const parsers::Folder& folder) {
  const std::string& path = folder.Name;
  Result<parsers::FolderMap> listed = std::unexpected(kvr::Error{"not listed", 0});
  if (auto r = ThenList(imap::CreateCommand(path), listed); !r) return std::unexpected(r.error());
  if (!listed) return std::unexpected(listed.error());
  ZykoraFolders = std::move(*listed);

  Result<parsers::FolderMap> relisted = std::unexpected(kvr::Error{"not listed", 0});
  if (auto r = SetFolderType(type, path, relisted); !r) return r;
  if (relisted) ZykoraFolders = std::move(*relisted);
  logger::Info("[%s] Folder %s (%s) created successfully.", Account.Shown, path, type);
  if (!relisted) return std::unexpected(relisted.error());
  return {};
}

Result<void> Importer::SetFolderType(std::string_view type, const std::string& path,
                                     Result<parsers::FolderMap>& relisted) {
  // An untyped folder is listed among the others.
  auto it = ZykoraFolders.OTHERS.find(path);
  if (it == ZykoraFolders.OTHERS.end()) return Fail("Folder not found in Zykora after creation");
  auto fuid = NumberAttr(*it->second, "FUID");
  if (!fuid) return Fail("Unable to find FUID for " + path);
  auto fuserid = NumberAttr(*it->second, "FUSERID");
  if (!fuserid) return Fail("Unable to find FUSERID for " + path);
  if (auto r = ThenList(zykimap::ZykSetFolderTypeCommand(*fuserid, *fuid, type), relisted); !r) {
    return std::unexpected(r.error());
  }
  return {};
}

}  // namespace kvr::importer
