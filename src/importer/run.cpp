// The migration run of one user and the creation of target folders.
#include "imap/client.h"
#include "importer/importer.h"
#include "logger/logger.h"

namespace kvr::importer {
namespace {

// Version of the target's extension protocol this program speaks.
constexpr std::string_view kZykProtocolVersion = "10.1.0";

// Logs both connections out, target first, when the run ends however it
// ends.
class LogoutGuard {
 public:
  explicit LogoutGuard(Importer& i) : i_(i) {}
  ~LogoutGuard() {
    for (ServerIMAP* s : {&i_.ZykoraServer, &i_.SourceServer}) {
      if (s->Client && s->Client->client().state() != imap::State::kLogout) {
        (void)s->Client->client().Logout();
      }
    }
  }
  LogoutGuard(const LogoutGuard&) = delete;
  LogoutGuard& operator=(const LogoutGuard&) = delete;

 private:
  Importer& i_;
};

}  // namespace

void Importer::Run(const std::string& user, const std::string& password) {
  SetAccount(user, password);
  // In place before the first connection: a failure to reach the target
  // still logs out of the source.
  LogoutGuard logout(*this);
  InitConnections();
  DetectServerType();
  SetParsers();

  Authenticate(SourceServer, user, password);
  Authenticate(ZykoraServer, user, password);

  auto source_folders = SourceParser->GetFolders(*SourceServer.Client);
  if (!source_folders) {
    logger::Panic("[%s] Cannot get the source server folders: %s", user,
                  source_folders.error().message);
  }
  SourceFolders = std::move(*source_folders);

  if (auto r = ZykoraServer.Client->ZykStart(kZykProtocolVersion); !r) {
    logger::Panic("[%s] Cannot start zyk extension %s", user, r.error().message);
  }

  auto target_folders = ZykoraParser->GetFolders(*ZykoraServer.Client);
  if (!target_folders) {
    logger::Panic("[%s] Cannot get the zykora server folders:  %s", user,
                  target_folders.error().message);
  }
  ZykoraFolders = std::move(*target_folders);

  if (Config.GetBool("Migrate.notes")) ImportNotes();
  if (Config.GetBool("Migrate.contacts")) ImportContacts();
  if (Config.GetBool("Migrate.events")) ImportEvents();
  if (Config.GetBool("Migrate.tasks")) ImportTasks();
}

std::string Importer::CheckFolder(std::string_view path) const {
  for (std::string_view type : parsers::kFolderTypes) {
    const parsers::FolderTable& table = *ZykoraFolders.Table(type);
    if (table.find(std::string(path)) != table.end()) return std::string(type);
  }
  return "";
}

void Importer::CreateFolders(std::string_view type) {
  const std::string& user = Account.Email;
  for (auto& [path, folder] : *SourceFolders.Table(type)) {
    std::string found = CheckFolder(path);
    if (found.empty()) {
      if (auto r = CreateFolder(type, *folder); !r) {
        CheckConnection(ZykoraServer, path);
        logger::Info("[%s] Error creating folder %s (type: %s): %s", user, path, type,
                     r.error().message);
        folder->SkipImport = true;
      } else {
        logger::Info("[%s] New Folder %s (type: %s) created.", user, path, type);
      }
    } else if (found != type) {
      logger::Info("[%s] Folder %s exists with different type. Skip importing", user, path);
      folder->SkipImport = true;
    }
  }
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

Result<void> Importer::CreateFolder(std::string_view type, const parsers::Folder& folder) {
  const std::string& path = folder.Name;
  zykimap::CustomClient& target = *ZykoraServer.Client;
  if (auto r = target->Create(path); !r) return std::unexpected(r.error());

  auto listed = ZykoraParser->GetFolders(target);
  if (!listed) return std::unexpected(listed.error());
  ZykoraFolders = std::move(*listed);

  // A new folder has no type yet.
  auto it = ZykoraFolders.OTHERS.find(path);
  if (it == ZykoraFolders.OTHERS.end()) return Fail("Folder not found in Zykora after creation");
  auto fuid = NumberAttr(*it->second, "FUID");
  if (!fuid) return Fail("Unable to find FUID for " + path);
  auto fuserid = NumberAttr(*it->second, "FUSERID");
  if (!fuserid) return Fail("Unable to find FUSERID for " + path);

  if (auto r = target.ZykSetFolderType(*fuserid, *fuid, type); !r) {
    return std::unexpected(r.error());
  }

  auto relisted = ZykoraParser->GetFolders(target);
  if (relisted) ZykoraFolders = std::move(*relisted);
  logger::Info("[%s] Folder %s (%s) created successfully.", Account.Email, path, type);
  if (!relisted) return std::unexpected(relisted.error());
  return {};
}

}  // namespace kvr::importer
