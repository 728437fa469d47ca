/*
 * Takes one user's work forward in steps, each keeping in the session what a later one needs. The
 * account comes first, because logins and parsers use it; the source is identified before its
 * parser is chosen, and folders are read through the parsers. Most steps leave by an exception
 * when they cannot go on, while the Result of a login sent ahead is handed to FinishLogIn later.
 * The two throttles outlive the sessions and are shared by all of them.
 */
#include "importer/session.h"

#include <fmt/printf.h>
#include <re2/re2.h>

#include <algorithm>

#include "common/text.h"
#include "imap/client.h"
#include "importer/detect.h"
#include "parsers/communigate.h"
#include "parsers/kerio.h"
#include "parsers/zykora.h"
#include "platform/password_file.h"

namespace kvr::importer {

// `client` is replaced only after a successful connect; on failure an earlier connection stays in
// place.
Result<void> Endpoint::Connect(std::chrono::seconds idle_timeout, std::uint64_t drop_literals_over) {
  imap::ConnectOptions options;
  options.host = address.host;
  options.port = address.port;
  options.tls = address.tls;
  // Asked for on each connection. Whether the connection ended up encrypted is known only
  // afterwards, from IsTls(), which WarnIfPlain checks.
  options.starttls = true;
  options.trust = imap::Trust{address.ca_file, address.ca_only};
  // A negative timeout is treated like 0, no limit.
  options.idle_timeout = idle_timeout.count() > 0 ? idle_timeout : std::chrono::seconds(0);
  options.drop_literals_over = drop_literals_over;
  options.read_throttle = read_throttle;
  options.write_throttle = write_throttle;
  auto connected = imap::Client::Connect(options);
  if (!connected) return std::unexpected(connected.error());
  client = zykimap::NewConnection(std::move(*connected));
  return {};
}

// Made at the first call and kept until the process ends, so the pointer an endpoint holds stays
// valid when its session is copied or destroyed.
imap::Throttle& SourceReads() {
  static imap::Throttle throttle;
  return throttle;
}

imap::Throttle& TargetWrites() {
  static imap::Throttle throttle;
  return throttle;
}

// Only the source's reads and the target's writes are paced. As the throttles are shared, making a
// session sets the rate for the connections of existing sessions too: the latest settings win.
Session::Session(const Settings& settings) : settings_(settings) {
  source_.address = settings.source;
  source_.read_throttle = &SourceReads();
  target_.address = settings.target;
  target_.write_throttle = &TargetWrites();
  SourceReads().SetRate(settings.max_bytes_per_second);
  TargetWrites().SetRate(settings.max_bytes_per_second);
}

void Session::SetAccount(std::string email, std::string password) {
  // Computed before `email` is moved from on the next line.
  account_.shown = common::Printable(email);
  account_.email = std::move(email);
  account_.password = std::move(password);
}

void Session::ConnectBoth() {
  ConnectSource();
  ConnectTarget();
}

void Session::ConnectSource() {
  const std::string& user = account_.shown;
  const std::string shown = source_.address.Shown();
  logger::Info("[%s] Connecting to source server %s ...", user, shown);
  // Only the source gets the item limit: larger literals are dropped while reading. The target is
  // connected without one.
  if (auto r = source_.Connect(settings_.idle_timeout, settings_.max_item_bytes); !r) {
    logger::Panic("[%s] Could not connect to source server %s %s ", user, shown, r.error().message);
  }
  logger::Info("[%s] Connected successfully to Source Server %s", user, shown);
  WarnIfPlain(source_);
}

void Session::ConnectTarget() {
  const std::string& user = account_.shown;
  const std::string shown = target_.address.Shown();
  logger::Info("[%s] Connecting to zykora server %s ...", user, shown);
  if (auto r = target_.Connect(settings_.idle_timeout); !r) {
    logger::Panic("[%s] Could not connect to Zykora server  %s %s", user, shown, r.error().message);
  }
  logger::Info("[%s] %s", user, "Connected successfully to Zykora server " + shown);
  WarnIfPlain(target_);
}

// Called after each connect and therefore before the login it warns about. It does not stop the
// run.
void Session::WarnIfPlain(const Endpoint& side) const {
  if (!side.client || side.client->client().IsTls()) return;
  logger::Warn("[%s] The server %s offers no STARTTLS: the login is sent unencrypted", account_.shown,
               side.address.Shown());
}

void Session::DetectSource() {
  if (auto fatal = IdentifySource()) logger::Fatal("%s", *fatal);
}

// A returned text means that no user can be migrated from this source, and DetectSource turns it
// into the end of the process. The source members are set only when the product is accepted;
// otherwise they keep their former values.
std::optional<std::string> Session::IdentifySource(const std::function<void()>& behind) {
  if (!source_.client) {
    return fmt::sprintf("Source server: Error detect ID capability %s", "not connected");
  }
  auto id = source_.client->GetID(behind);
  if (!id) {
    const std::string text = fmt::sprintf("Source server: Error detect ID capability %s", id.error().message);
    // A server without ID cannot be identified, whoever logs in; an ID
    // refused or cut off is this connection's trouble and fails only the
    // user.
    if (id.error().kind == ErrorKind::kNotSupported) return text;
    logger::PanicMessage(text);
  }
  // A field missing from the ID reply becomes an empty string, which leaves the verdict to
  // importer::IdentifySource.
  auto field = [&](const char* name) {
    auto it = id->find(name);
    return it == id->end() ? std::string() : it->second;
  };
  auto identity = importer::IdentifySource(field("name"), field("version"));
  if (!identity) return identity.error().message;
  source_version_ = identity->version;
  source_product_ = identity->name;
  source_kind_ = identity->type;
  logger::Info("Source Server Detected: %s Version: %s Parser: %s", identity->name, identity->version,
               identity->type);
  return std::nullopt;
}

// Both parsers get the account's email, so SetAccount has to come before this, and the source must
// be identified.
void Session::ChooseParsers() {
  ChooseSourceParser();
  target_parser_ = std::make_shared<parsers::Zykora>(account_.email);
}

void Session::ChooseSourceParser() {
  if (source_kind_ == "kerio") {
    source_parser_ = std::make_shared<parsers::Kerio>(account_.email);
  } else if (source_kind_ == "communigate") {
    source_parser_ = std::make_shared<parsers::Communigate>(account_.email);
  } else {
    // Drops a parser left from an earlier choice, so that it is not used on a source of another
    // kind.
    source_parser_.reset();
  }
}

// Call only for a side that has an admin. The file is read anew at each login and the password is
// not kept in the session.
Result<std::string> Session::AdminPassword(const Endpoint& side) {
  auto password = platform::ReadPasswordFile(side.address.admin->passfile);
  if (!password) return std::unexpected(kvr::Error{"admin login: " + password.error().message});
  return password;
}

void Session::LogIn(Endpoint& side) {
  kvr::Error error{"not connected"};
  if (side.client) {
    imap::Client& client = side.client->client();
    // Makes a second call harmless: a connection past the login stage is left alone.
    if (client.state() != imap::State::kNotAuthenticated) return;
    Result<imap::Completion> r = std::unexpected(kvr::Error{"not sent"});
    if (side.address.admin) {
      auto password = AdminPassword(side);
      // Does not return, so the password is dereferenced below only when it was read.
      if (!password) RaiseLoginFailure(side, password.error());
      r = client.AuthenticatePlain(account_.email, side.address.admin->user, *password);
    } else {
      r = client.Login(account_.email, account_.password);
    }
    if (r) return;
    error = r.error();
  }
  RaiseLoginFailure(side, error);
}

// Needs a connected side, unlike LogIn, which reports a missing client as a failed login. The
// returned tag goes to FinishLogIn, which waits for the reply.
Result<std::string> Session::BeginLogIn(Endpoint& side) {
  imap::Client& client = side.client->client();
  if (!side.address.admin) return client.BeginLogin(account_.email, account_.password);
  auto password = AdminPassword(side);
  if (!password) return std::unexpected(password.error());
  return client.BeginAuthenticatePlain(account_.email, side.address.admin->user, *password);
}

void Session::FinishLogIn(Endpoint& side, const Result<std::string>& begun) {
  if (!begun) {
    // Only kRefused means the login could not be sent ahead and is worth sending in the ordinary
    // way. Other errors would not be cured by that.
    if (begun.error().kind != ErrorKind::kRefused) RaiseLoginFailure(side, begun.error());
    // Not sent (a credential that needs the server's go-ahead): on its own.
    LogIn(side);
    return;
  }
  if (auto logged_in = side.client->client().AwaitLogin(*begun); !logged_in)
    RaiseLoginFailure(side, logged_in.error());
}

// Tells the sides apart by address, so `side` must be this session's own endpoint; a copy of the
// source would be reported as Zykora.
void Session::RaiseLoginFailure(const Endpoint& side, const kvr::Error& error) const {
  const std::string text =
      fmt::sprintf(&side == &source_ ? "[%s] Source login failed: %s" : "[%s] Zykora login failed: %s",
                   account_.shown, error.message);
  // The server answered: this password will not do. Anything else (a lost
  // connection) may pass on another try.
  const bool refused = error.kind == ErrorKind::kNo || error.kind == ErrorKind::kBad ||
                       error.kind == ErrorKind::kLoginDisabled || error.kind == ErrorKind::kNotSupported;
  if (!refused) logger::PanicMessage(text);
  logger::Write(logger::Level::kError, text, false);
  throw LoginRefused(text);
}

// Needs a connected source and a source parser, which ChooseSourceParser sets only for a known
// kind.
void Session::ReadSourceFolders() {
  auto folders = source_parser_->GetFolders(*source_.client);
  if (!folders) {
    logger::Panic("[%s] Cannot get the source server folders: %s", account_.shown, folders.error().message);
  }
  source_folders_ = std::move(*folders);
  LeaveOutFiltered();
}

// A folder stays if it matches some include pattern, or there are none, and matches no exclude
// pattern. With include "^Work" and exclude "Old", "Work/New" stays, while "Work/Old" and "Home"
// go.
void Session::LeaveOutFiltered() {
  excluded_folders_.clear();
  if (settings_.include.empty() && settings_.exclude.empty()) return;
  // The patterns were checked when the configuration was read.
  auto compile = [](const std::vector<std::string>& patterns) {
    std::vector<std::unique_ptr<RE2>> out;
    for (const std::string& p : patterns) out.push_back(std::make_unique<RE2>(p, RE2::Quiet));
    return out;
  };
  const auto include = compile(settings_.include);
  const auto exclude = compile(settings_.exclude);
  auto matches = [](const std::vector<std::unique_ptr<RE2>>& patterns, const std::string& path) {
    // A match anywhere in the path counts unless the pattern has anchors. A pattern that did not
    // compile matches nothing.
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const auto& p) { return p->ok() && RE2::PartialMatch(path, *p); });
  };
  for (std::string_view type : parsers::kFolderTypes) {
    parsers::FolderTable* table = source_folders_.Table(type);
    for (auto it = table->begin(); it != table->end();) {
      const std::string& path = it->first;
      if ((include.empty() || matches(include, path)) && !matches(exclude, path)) {
        ++it;
        continue;
      }
      logger::Info("[%s] Folder %s (%s) is left out by [Migrate] include/exclude", account_.shown,
                   common::Printable(path), type);
      // Copies the path before the erase, which destroys the key that `path` refers to.
      excluded_folders_.emplace_back(path, std::string(type));
      it = table->erase(it);
    }
  }
}

// `before_outcome` runs once on either way through. Errors are looked at in the order of their
// causes: a failed login, raised by the callback, then ZYKSTART, then the listing, which fails as
// a consequence of the others.
void Session::StartTarget(bool pipelined, const std::function<void()>& before_outcome) {
  const std::string& user = account_.shown;
  zykimap::Connection& target = *target_.client;
  Result<parsers::FolderMap> listed = std::unexpected(kvr::Error{"not listed"});
  Result<imap::Completion> started = std::unexpected(kvr::Error{"not started"});
  if (pipelined) {
    // The listing goes out right behind ZYKSTART; the server answers them
    // in order, so it lists with the extension started.
    auto tag = target->Begin(zykimap::ZykStartCommand(kZykProtocolVersion));
    if (tag) {
      listed = target_parser_->GetFolders(target);
      if (before_outcome) before_outcome();
      started = target->Await(*tag);
    } else {
      // Falls through to the one-by-one way below, which also runs the callback not yet called.
      pipelined = false;  // nothing was sent
    }
  }
  if (!pipelined) {
    if (before_outcome) before_outcome();
    started = target.ZykStart(kZykProtocolVersion);
  }
  if (!started) logger::Panic("[%s] Cannot start zyk extension %s", user, started.error().message);
  // Listed only after ZYKSTART has succeeded; the pipelined way already has its listing.
  if (!pipelined) listed = target_parser_->GetFolders(target);
  if (!listed) logger::Panic("[%s] Cannot get the zykora server folders:  %s", user, listed.error().message);
  target_folders_ = std::move(*listed);
}

// An untyped folder yields "OTHERS", so "" means that the target has no such folder in its last
// listing. The path is compared as a whole, case included.
std::string Session::TargetTypeOf(std::string_view path) const {
  for (std::string_view type : parsers::kFolderTypes) {
    const parsers::FolderTable& table = *target_folders_.Table(type);
    if (table.find(std::string(path)) != table.end()) return std::string(type);
  }
  return "";
}

mime::Decoded Session::Convert(std::string_view type, const parsers::FetchedItem& item) const {
  if (type == "NOTES") return source_parser_->ParseNote(item);
  if (type == "TASKS") return source_parser_->ParseTask(item);
  if (type == "EVENTS") return source_parser_->ParseEvent(item);
  return source_parser_->ParseContact(item);
}

// Returns quietly when the connection still works, so the caller treats the failed command as
// trouble of one folder. Call it after a failure, before going on to the next folder.
void Session::CheckConnection(const Endpoint& side, const std::string& path) const {
  if (!side.client || !side.client->client().Broken()) return;
  const std::string cause = side.client->client().BreakCause();
  if (&side == &source_) {
    logger::Panic("[%s] Lost the connection to the source server in folder %s: %s", account_.shown, path,
                  cause);
  }
  logger::Panic("[%s] Lost the connection to the Zykora server in folder %s: %s", account_.shown, path,
                cause);
}

}  // namespace kvr::importer
