#include "importer/protocol.h"

#include <algorithm>
#include <deque>

#include "importer/copy_index.h"
#include "logger/logger.h"
#include "mime/decode.h"
#include "mime/message.h"
#include "parsers/zykora.h"

namespace kvr::importer {

bool IsSelectedForWriting(const imap::Client& client, const std::string& path) {
  return client.state() == imap::State::kSelected && client.selected() && client.selected()->name == path &&
         !client.selected()->read_only;
}

Result<void> EnsureSelected(imap::Client& client, const std::string& path) {
  if (IsSelectedForWriting(client, path)) return {};
  auto r = client.Select(path);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<imap::Completion> FetchAll(imap::Client& source, SourceFolder& folder, std::string_view items,
                                  const imap::ResponseHandler& handle) {
  if (folder.begun && folder.items != items) DropBegun(source, folder);
  if (!folder.begun) return source.Fetch("1:*", items, handle);
  const std::string tag = *std::exchange(folder.begun, std::nullopt);
  auto fetched = source.Await(tag, handle);
  if (!fetched && folder.status.exists == 0 && !source.Broken()) return imap::Completion{};
  return fetched;
}

void DropBegun(imap::Client& source, SourceFolder& folder) {
  if (!folder.begun) return;
  (void)source.Await(*std::exchange(folder.begun, std::nullopt), [](imap::Response&) {});
}

std::vector<std::string> UidSets(std::vector<std::uint32_t> uids, std::size_t max_length) {
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::vector<std::string> sets;
  std::string out;
  for (std::size_t i = 0; i < uids.size();) {
    std::size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    std::string range = std::to_string(uids[i]);
    if (j > i) range += ":" + std::to_string(uids[j]);
    if (!out.empty() && out.size() + 1 + range.size() > max_length)
      sets.push_back(std::move(out)), out.clear();
    if (!out.empty()) out += ',';
    out += range;
    i = j + 1;
  }
  if (!out.empty()) sets.push_back(std::move(out));
  return sets;
}

std::string UidSet(std::vector<std::uint32_t> uids) {
  std::vector<std::string> sets = UidSets(std::move(uids), std::string::npos);
  return sets.empty() ? std::string() : std::move(sets.front());
}

Result<void> RemoveFlagged(imap::Client& target, const std::vector<std::uint32_t>& uids) {
  Result<imap::Completion> done = std::unexpected(kvr::Error{"nothing to remove"});
  if (target.HasCapability("UIDPLUS")) {
    if (uids.empty()) return {};
    done = target.UidExpunge(UidSet(uids));
  } else {
    done = target.Expunge();
  }
  if (!done) return std::unexpected(done.error());
  return {};
}

namespace {

// What a writer works with: the session's target, the folder and the
// report.
struct WriterContext {
  Session& session;
  report::UserReport* report;
  std::string path;

  imap::Client& target() const { return session.target().client->client(); }
  const std::string& user() const { return session.account().shown; }
  void CheckTarget() const { session.CheckConnection(session.target(), path); }
};

// One command at a time: a header search per item, a FETCH of the current
// copy to compare its hash, each APPEND waited for, and an outdated copy
// flagged and expunged as soon as its new version is in.
class SerialWriter : public FolderWriter {
 public:
  explicit SerialWriter(WriterContext context) : c_(std::move(context)) {}

  Result<std::vector<std::uint32_t>> CopiesOf(std::uint32_t uid) override {
    (void)EnsureSelected(c_.target(), c_.path);
    // The blank after the UID keeps OUID-12 from matching OUID-123.
    return c_.target().UidSearchHeader(mime::kSourceRefHeader, "OUID-" + std::to_string(uid) + " ");
  }

  void DropSurplus(std::uint32_t copy, std::uint32_t uid) override {
    auto r = c_.target().UidStore(std::to_string(copy), "+FLAGS.SILENT", kDeletedFlag);
    if (!r) {
      c_.CheckTarget();
      logger::Error("[%s] Error deleting duplicate UID %d  from Zykora: %s", c_.user(), copy,
                    r.error().message);
      return;
    }
    logger::Info(
        "[%s] Deletion duplicate complete. (Zykora UID: %d is duplicate for "
        "Source UID: %d)",
        c_.user(), copy, uid);
    flagged_.push_back(copy);
    if (c_.report) c_.report->SurplusFlagged();
  }

  bool IsCurrent(std::uint32_t, std::uint32_t copy, std::string_view hash) override {
    const bool same = HasHash(copy, hash);
    c_.CheckTarget();
    return same;
  }

  void Send(std::uint32_t uid, std::optional<std::uint32_t> outdated, const imap::Command& append,
            std::uint64_t, const Settle& settle) override {
    settle(uid, outdated, c_.target().Execute(append));
  }

  void DropOutdated(std::uint32_t copy, std::uint32_t uid, const imap::Completion&) override {
    if (auto r = c_.target().UidStore(std::to_string(copy), "+FLAGS.SILENT", kDeletedFlag); !r) {
      c_.CheckTarget();
      logger::Error("[%s] Error deleting duplicate UID %d from Zykora", c_.user(), copy);
    } else {
      logger::Info(
          "[%s] Source item (Source UID: %d) is newer. Deleting item in the "
          "destination (UID: %d)",
          c_.user(), uid, copy);
      flagged_.push_back(copy);
    }
    ExpungeFlagged();
  }

  void Finish(const Settle&) override {
    if (!flagged_.empty()) ExpungeFlagged();
  }

 private:
  // Whether the target item `uid` carries "HASH-" + `hash`.
  bool HasHash(std::uint32_t uid, std::string_view hash) {
    if (auto r = EnsureSelected(c_.target(), c_.path); !r) {
      logger::Info("[%s] Cannot select folder %s on zyk server: %s", c_.user(), c_.path, r.error().message);
      return false;
    }
    auto fetched = c_.target().UidFetch(std::to_string(uid), "BODY[]");
    if (!fetched) return false;
    for (const imap::Response& r : fetched->data) {
      auto view = imap::ParseFetch(r);
      if (!view) continue;
      mime::Decoded d =
          mime::DecodeResponse(imap::FetchBody(r).value_or(std::string_view()), view->uid.value_or(0));
      if (d.error) return false;
      std::string ref = d.message.header.Get(mime::kSourceRefHeader);
      return ref.find("HASH-" + std::string(hash)) != std::string::npos;
    }
    return false;
  }

  // Copies flagged \Deleted and not yet expunged go with the next expunge,
  // at the latest at the end of the folder.
  void ExpungeFlagged() {
    (void)RemoveFlagged(c_.target(), flagged_);  // a failure leaves them to the check
    c_.CheckTarget();
    flagged_.clear();
  }

  WriterContext c_;
  std::vector<std::uint32_t> flagged_;
};

// Bounds of the APPENDs that may be on their way to the target at once.
constexpr std::size_t kWindowCommands = 512;
constexpr std::uint64_t kWindowBytes = 16u << 20;

// What the target folder `path` holds, found while it is selected.
struct FoundCopies {
  CopyIndex index;
  FolderMark found;   // the folder as it was found
  bool read = false;  // the copies were read into `index`
};

// Pipelined: copies looked up in the folder's index, APPENDs sent without
// waiting (with LITERAL+) inside a bounded window, and the surplus and
// outdated copies flagged with one STORE and removed with one expunge after
// the folder.
class PipelinedWriter : public FolderWriter {
 public:
  PipelinedWriter(WriterContext context, FoundCopies found)
      : c_(std::move(context)),
        index_(std::move(found.index)),
        found_(found.found),
        read_(found.read),
        nonsync_(c_.target().HasCapability("LITERAL+")) {}

  Result<std::vector<std::uint32_t>> CopiesOf(std::uint32_t uid) override { return index_.Copies(uid); }

  void DropSurplus(std::uint32_t copy, std::uint32_t uid) override { surplus_.emplace_back(copy, uid); }

  bool IsCurrent(std::uint32_t uid, std::uint32_t copy, std::string_view hash) override {
    return index_.IsCurrent(uid, copy, hash);
  }

  void Send(std::uint32_t uid, std::optional<std::uint32_t> outdated, const imap::Command& append,
            std::uint64_t size, const Settle& settle) override {
    if (!nonsync_) {
      // Each literal waits for the server's continuation: one at a time,
      // while the source stream keeps arriving.
      settle(uid, outdated, c_.target().Execute(append));
      return;
    }
    auto tag = c_.target().Begin(append);  // the whole item is written here
    if (!tag) {
      settle(uid, outdated, std::unexpected(tag.error()));
      return;
    }
    window_.push_back(InFlight{*tag, uid, outdated, size});
    window_bytes_ += size;
    while (window_.size() >= kWindowCommands || window_bytes_ > kWindowBytes) RetireOldest(settle);
  }

  void DropOutdated(std::uint32_t copy, std::uint32_t uid, const imap::Completion& done) override {
    std::uint32_t appended = 0;
    if (done.code == "APPENDUID" && done.code_args.size() == 2 && done.code_args[1].IsNumber()) {
      appended = static_cast<std::uint32_t>(std::min<std::uint64_t>(done.code_args[1].number, UINT32_MAX));
    }
    index_.Replace(uid, appended);
    replaced_.emplace_back(copy, uid);
  }

  void Finish(const Settle& settle) override {
    while (!window_.empty()) RetireOldest(settle);
    FlagOutdated();
  }

  std::optional<std::string> BeginReadBack() override {
    // The server takes commands in order: the reading sees every APPEND
    // before it, as long as no STORE or expunge is to follow them.
    if (!surplus_.empty() || !replaced_.empty() || !orphans_.empty()) return std::nullopt;
    for (const InFlight& f : window_) {
      if (f.outdated) return std::nullopt;
    }
    auto tag = c_.target().Begin(CopyIndexCommand());
    if (!tag) return std::nullopt;
    return *tag;
  }

  bool KnowsAllCopies() const override { return true; }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> Orphans(
      const std::vector<std::uint32_t>& present) const override {
    return index_.Orphans(present);
  }
  void DropOrphan(std::uint32_t copy, std::uint32_t uid) override { orphans_.emplace_back(copy, uid); }

  std::optional<FolderMark> FoundTarget() const override { return found_; }
  bool CopiesRead() const override { return read_; }
  Result<void> ReadCopies() override {
    if (read_) return {};
    Result<void> read = EnsureSelected(c_.target(), c_.path);
    if (read) read = ReadCopyIndex(c_.target(), index_);
    c_.CheckTarget();
    if (!read) {
      logger::Info("[%s] Cannot look up earlier copies in folder %s on zyk server: %s", c_.user(), c_.path,
                   read.error().message);
      return read;
    }
    read_ = true;
    return {};
  }

 private:
  struct InFlight {
    std::string tag;
    std::uint32_t uid;
    std::optional<std::uint32_t> outdated;
    std::uint64_t size;
  };

  void RetireOldest(const Settle& settle) {
    InFlight oldest = std::move(window_.front());
    window_.pop_front();
    window_bytes_ -= oldest.size;
    settle(oldest.uid, oldest.outdated, c_.target().Await(oldest.tag));
  }

  // One STORE for the folder's surplus and outdated copies; they go with
  // one expunge.
  void FlagOutdated() {
    if (surplus_.empty() && replaced_.empty() && orphans_.empty()) return;
    const std::string& user = c_.user();
    std::vector<std::uint32_t> uids;
    for (const auto& [copy, uid] : surplus_) uids.push_back(copy);
    for (const auto& [copy, uid] : replaced_) uids.push_back(copy);
    for (const auto& [copy, uid] : orphans_) uids.push_back(copy);
    auto stored = c_.target().UidStore(UidSet(uids), "+FLAGS.SILENT", kDeletedFlag);
    if (!stored) c_.CheckTarget();
    for (const auto& [copy, uid] : surplus_) {
      if (!stored) {
        logger::Error("[%s] Error deleting duplicate UID %d  from Zykora: %s", user, copy,
                      stored.error().message);
      } else {
        logger::Info("[%s] Deletion duplicate complete. (Zykora UID: %d is duplicate for Source UID: %d)",
                     user, copy, uid);
        if (c_.report) c_.report->SurplusFlagged();
      }
    }
    for (const auto& [copy, uid] : replaced_) {
      if (!stored) {
        logger::Error("[%s] Error deleting duplicate UID %d from Zykora", user, copy);
      } else {
        logger::Info("[%s] Source item (Source UID: %d) is newer. Deleting item in the destination (UID: %d)",
                     user, uid, copy);
      }
    }
    for (const auto& [copy, uid] : orphans_) {
      if (!stored) {
        logger::Error("[%s] Error deleting UID %d from Zykora: %s", user, copy, stored.error().message);
      } else {
        logger::Info(
            "[%s] Source item (Source UID: %d) no longer exists. Deleting item in the destination (UID: %d)",
            user, uid, copy);
      }
    }
    Result<void> removed = stored ? Result<void>() : Result<void>(std::unexpected(stored.error()));
    if (stored) {
      removed = RemoveFlagged(c_.target(), uids);  // a failure leaves the outdated ones to the check
      c_.CheckTarget();
    }
    if (!orphans_.empty() && c_.report) {
      c_.report->Orphans(0, removed ? static_cast<std::uint32_t>(orphans_.size()) : 0);
    }
  }

  WriterContext c_;
  CopyIndex index_;
  FolderMark found_;
  bool read_;
  const bool nonsync_;
  std::deque<InFlight> window_;
  std::uint64_t window_bytes_ = 0;
  // {target UID, source UID} of the copies to flag once the folder's items
  // are in: further ones, and outdated ones whose new version was appended.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> surplus_, replaced_;
  // {target UID, source UID} of the copies of items deleted at the source
  // that are to go.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> orphans_;
};

// Selects the target folder `path` and reads its copies, or, when the
// folder is found as `left` (what it held when its last transfer
// completed), leaves them unread; or why it could not. The look-up (or,
// with `left`, the folder's highest UID) goes out right behind the SELECT:
// one round trip for both.
Result<FoundCopies> LookUpCopies(const WriterContext& c, const std::optional<FolderMark>& left) {
  FoundCopies out;
  imap::Client& target = c.target();
  Result<void> looked;
  auto select = IsSelectedForWriting(target, c.path)
                    ? Result<std::string>(std::unexpected(kvr::Error{"selected", ErrorKind::kRefused}))
                    : target.BeginSelect(c.path);
  if (select) {
    auto fetch = target.Begin(left ? imap::FetchCommand("*", "UID") : CopyIndexCommand());
    auto status = target.AwaitSelect(*select);
    if (!status) {
      if (fetch) (void)target.Await(*fetch);
      c.CheckTarget();
      logger::Info("[%s] Cannot select folder %s on zyk server: %s", c.user(), c.path,
                   status.error().message);
      return std::unexpected(status.error());
    }
    out.found = FolderMark{status->uid_validity, 0, 0};
    if (left) {
      // The highest UID: a folder whose count and highest UID are those it
      // was left with holds the same messages (UIDs only grow).
      FolderMark now{status->uid_validity, status->exists, 0};
      auto last = fetch ? target.Await(*fetch,
                                       [&now](imap::Response& r) {
                                         if (auto f = imap::ParseFetch(r); f && f->uid)
                                           now.last = std::max(now.last, *f->uid);
                                       })
                        : Result<imap::Completion>(std::unexpected(kvr::Error{"not sent"}));
      if ((last || now.count == 0) && now == *left) {
        out.found = now;
        return out;
      }
      c.CheckTarget();
      looked = ReadCopyIndex(target, out.index, &out.found);
    } else {
      out.index.Reserve(status->exists);
      if (!fetch) {
        looked = ReadCopyIndex(target, out.index, &out.found);
      } else if (auto read = target.Await(*fetch, CopyIndexReader(out.index, &out.found)); !read) {
        looked = std::unexpected(read.error());
      }
    }
  } else {
    if (auto r = EnsureSelected(target, c.path); !r) {
      c.CheckTarget();
      logger::Info("[%s] Cannot select folder %s on zyk server: %s", c.user(), c.path, r.error().message);
      return std::unexpected(r.error());
    }
    looked = ReadCopyIndex(target, out.index, &out.found);
  }
  if (!looked) {
    c.CheckTarget();
    logger::Info("[%s] Cannot look up earlier copies in folder %s on zyk server: %s", c.user(), c.path,
                 looked.error().message);
    return std::unexpected(looked.error());
  }
  out.read = true;
  return out;
}

using Writer = Result<std::unique_ptr<FolderWriter>>;

// `command` on the target, waited for, then the folder listing when it
// succeeded.
Result<imap::Completion> ExecuteThenList(Session& s, const imap::Command& command,
                                         Result<parsers::FolderMap>& listed) {
  zykimap::Connection& target = *s.target().client;
  auto done = target->Execute(command);
  if (done) listed = s.target_parser()->GetFolders(target);
  return done;
}

class SerialProtocol : public Protocol {
 public:
  void SetUp(Session& s) const override {
    s.ConnectBoth();
    s.DetectSource();
    s.ChooseParsers();
    s.LogIn(s.source());
    s.LogIn(s.target());
    s.ReadSourceFolders();
    s.StartTarget(false);
  }

  bool LogoutTogether() const override { return false; }

  Result<imap::Completion> ThenList(Session& s, const imap::Command& command,
                                    Result<parsers::FolderMap>& listed) const override {
    return ExecuteThenList(s, command, listed);
  }

  std::future<Writer> OpenFolder(Session& s, report::UserReport* report, const std::string& path,
                                 const std::optional<FolderMark>&) const override {
    std::promise<Writer> made;
    made.set_value(std::make_unique<SerialWriter>(WriterContext{s, report, path}));
    return made.get_future();
  }

  Result<SourceFolder> SelectSource(Session& s, const std::string& path, std::string_view) const override {
    auto selected = s.source().client->client().Select(path);
    if (!selected) return std::unexpected(selected.error());
    return SourceFolder{std::move(*selected), {}, std::nullopt};
  }
};

class PipelinedProtocol : public Protocol {
 public:
  // Each side waits on its own server's round trips; the target's run on
  // threads of their own. The source's LOGIN goes out right behind ID, and
  // its outcome is looked at once the source is known to be supported. The
  // target is only connected (greeting, capabilities, TLS) meanwhile: its
  // credentials go out only once the source is known to be supported and
  // has accepted them. A failure of the source's side goes first; the
  // futures' destructors wait for the target's threads before the
  // connections are logged out.
  void SetUp(Session& s) const override {
    std::future<void> connected = std::async(std::launch::async, [&s] {
      logger::FatalRaises raises;
      s.ConnectTarget();
    });
    s.ConnectSource();
    Result<std::string> login = std::unexpected(kvr::Error{"not sent", ErrorKind::kRefused});
    auto fatal = s.IdentifySource([&s, &login] { login = s.BeginLogIn(s.source()); });
    if (fatal) {
      connected.wait();
      logger::Fatal("%s", *fatal);
    }
    s.ChooseParsers();
    s.FinishLogIn(s.source(), login);
    connected.get();
    std::future<void> target = std::async(std::launch::async, [&s] {
      logger::FatalRaises raises;
      LogInAndStartTarget(s);
    });
    s.ReadSourceFolders();
    target.get();
  }

  bool LogoutTogether() const override { return true; }

  Result<imap::Completion> ThenList(Session& s, const imap::Command& command,
                                    Result<parsers::FolderMap>& listed) const override {
    zykimap::Connection& target = *s.target().client;
    if (auto tag = target->Begin(command)) {
      listed = s.target_parser()->GetFolders(target);
      return target->Await(*tag);
    }
    // Not sent (a name that needs the server's go-ahead for a literal): one
    // after the other.
    return ExecuteThenList(s, command, listed);
  }

  // The folder's copies are looked up on a thread of its own while the
  // source folder is selected. Nothing is appended into a folder whose
  // copies could not be read: every item would be taken for new and copied
  // again.
  std::future<Writer> OpenFolder(Session& s, report::UserReport* report, const std::string& path,
                                 const std::optional<FolderMark>& left) const override {
    return std::async(std::launch::async, [&s, report, path, left]() -> Writer {
      logger::FatalRaises raises;
      WriterContext context{s, report, path};
      Result<FoundCopies> found = LookUpCopies(context, left);
      if (!found) return Fail("cannot read the copies in the target folder: " + found.error().message);
      return std::make_unique<PipelinedWriter>(std::move(context), std::move(*found));
    });
  }

  Result<SourceFolder> SelectSource(Session& s, const std::string& path,
                                    std::string_view items) const override {
    imap::Client& source = s.source().client->client();
    auto select = source.BeginSelect(path);
    if (!select) {
      if (select.error().kind != ErrorKind::kRefused) return std::unexpected(select.error());
      // Not sent (a name that needs the server's go-ahead): on its own.
      auto selected = source.Select(path);
      if (!selected) return std::unexpected(selected.error());
      return SourceFolder{std::move(*selected), {}, std::nullopt};
    }
    SourceFolder folder;
    if (auto fetch = source.Begin(imap::FetchCommand("1:*", items))) {
      folder.items = std::string(items);
      folder.begun = *fetch;
    }
    auto status = source.AwaitSelect(*select);
    if (!status) {
      DropBegun(source, folder);
      return std::unexpected(status.error());
    }
    folder.status = std::move(*status);
    return folder;
  }

 private:
  // The login on the target with ZYKSTART and the folder listing sent
  // right behind it; raises as LogIn and StartTarget do.
  static void LogInAndStartTarget(Session& s) {
    auto login = s.BeginLogIn(s.target());
    if (!login) {
      s.FinishLogIn(s.target(), login);
      s.StartTarget(true);
      return;
    }
    // ZYKSTART and the listing go out behind LOGIN; the server answers them
    // in order, and refuses them when it refused the login, which is
    // reported first.
    s.StartTarget(true, [&] { s.FinishLogIn(s.target(), login); });
  }
};

}  // namespace

std::shared_ptr<const Protocol> Protocol::For(const Settings& settings) {
  if (settings.pipeline) return std::make_shared<PipelinedProtocol>();
  return std::make_shared<SerialProtocol>();
}

}  // namespace kvr::importer
