// Endpoints, connections and login.
#include <algorithm>
#include <chrono>
#include <string>

#include <fmt/printf.h>

#include "common/text.h"
#include "imap/client.h"
#include "importer/importer.h"
#include "logger/logger.h"

namespace kvr::importer {
namespace {

// The `secure` key when present, else TLS exactly on port 993.
bool SecureFlag(const config::Configuration& config, const std::string& server) {
  // An explicit key wins even against the port, so secure = true on port 143 starts with TLS at
  // once.
  if (config.Has(server + ".secure")) return config.GetBool(server + ".secure");
  return config.GetInt(server + ".port") == 993;
}

}  // namespace

// Builds a fresh ServerIMAP, so the fields not set here, such as IdleTimeout, MaxItemSize and
// Client, start from their defaults.
ServerIMAP SetServer(std::string address, int port, bool secure) {
  ServerIMAP s;
  s.Address = std::move(address);
  s.Port = std::to_string(port);
  s.IsSecureConnection = secure;
  return s;
}

std::string ServerIMAP::GetConnectionString() const {
  // An address with a colon is taken for an IPv6 literal and bracketed, so that the port stays
  // separable: ::1 with port 993 gives [::1]:993.
  if (Address.find(':') != std::string::npos) return "[" + Address + "]:" + Port;
  return Address + ":" + Port;
}

Result<void> ServerIMAP::Connect() {
  imap::ConnectOptions options;
  options.host = Address;
  options.port = Port;
  options.tls = IsSecureConnection;
  // Requested whatever IsSecureConnection says. A connection that still ends up without TLS is not
  // an error here; WarnIfPlain reports it afterwards.
  options.starttls = true;
  options.idle_timeout = std::chrono::seconds(IdleTimeout > 0 ? IdleTimeout : 0);
  options.drop_literals_over = MaxItemSize;
  auto client = imap::Client::Connect(options);
  if (!client) return std::unexpected(client.error());
  // Client is assigned only after a successful connect, so a failure leaves its earlier value in
  // place.
  Client = zykimap::NewCustomClient(std::move(*client));
  return {};
}

void Importer::SetSourceServer(std::string address, int port, bool secure) {
  SourceServer = SetServer(std::move(address), port, secure);
}

void Importer::SetZykoraServer(std::string address, int port, bool secure) {
  ZykoraServer = SetServer(std::move(address), port, secure);
}

void Importer::SetAccount(std::string email, std::string password) {
  // Shown has to be computed first, because the next line moves from email.
  Account.Shown = common::Printable(email);
  Account.Email = std::move(email);
  Account.Password = std::move(password);
}

Importer NewImporter(const config::Configuration& config) {
  Importer i;
  i.Config = config;
  // A port that does not fit an int cannot be connected to; 0 fails alike.
  auto port = [&](const std::string& key) {
    std::int64_t p = config.GetInt(key);
    return (p < 0 || p > 65535) ? 0 : static_cast<int>(p);
  };
  i.SetSourceServer(config.GetString("SourceIMAP.Server.address"), port("SourceIMAP.Server.port"),
                    SecureFlag(config, "SourceIMAP.Server"));
  i.SetZykoraServer(config.GetString("ZykoraIMAP.Server.address"), port("ZykoraIMAP.Server.port"),
                    SecureFlag(config, "ZykoraIMAP.Server"));
  // A missing or negative setting takes its default; 0 means no limit.
  auto setting = [&](const std::string& key, std::int64_t fallback) {
    if (!config.Has(key)) return fallback;
    std::int64_t v = config.GetInt(key);
    return v < 0 ? fallback : v;
  };
  const std::int64_t idle = setting("Network.idle_timeout", kDefaultIdleTimeout);
  // Must come after SetSourceServer and SetZykoraServer: each replaces the whole ServerIMAP and
  // would put these limits back to their defaults.
  i.SourceServer.IdleTimeout = idle;
  i.ZykoraServer.IdleTimeout = idle;
  // The setting counts MiB and the shift below turns it into bytes: 25 gives 26214400, and 0 stays
  // 0. The cap of 2^40 keeps the result at 2^60 or less, so the shift cannot overflow 64 bits.
  const std::int64_t max_mib =
      std::min<std::int64_t>(setting("Migrate.max_item_size", kDefaultMaxItemSize), std::int64_t{1} << 40);
  i.SourceServer.MaxItemSize = static_cast<std::uint64_t>(max_mib) << 20;
  if (config.Has("Network.pipeline")) i.Pipeline = config.GetBool("Network.pipeline");
  return i;
}

void Importer::InitConnections() {
  ConnectSource();
  ConnectTarget();
}

void Importer::ConnectSource() {
  const std::string& user = Account.Shown;
  std::string source = SourceServer.GetConnectionString();
  logger::Info("[%s] Connecting to source server %s ...", user, source);
  if (auto r = SourceServer.Connect(); !r) {
    // The lines after this take the connection as made, so they rely on Panic not returning.
    logger::Panic("[%s] Could not connect to source server %s %s ", user, source, r.error().message);
  }
  logger::Info("[%s] Connected successfully to Source Server %s", user, source);
  WarnIfPlain(SourceServer);
}

void Importer::ConnectTarget() {
  const std::string& user = Account.Shown;
  std::string target = ZykoraServer.GetConnectionString();
  logger::Info("[%s] Connecting to zykora server %s ...", user, target);
  if (auto r = ZykoraServer.Connect(); !r) {
    logger::Panic("[%s] Could not connect to Zykora server  %s %s", user, target, r.error().message);
  }
  logger::Info("[%s] %s", user, "Connected successfully to Zykora server " + target);
  WarnIfPlain(ZykoraServer);
}

// Called right after connecting, before Authenticate sends the password. A server without a Client
// has nothing to warn about.
void Importer::WarnIfPlain(const ServerIMAP& server) const {
  if (!server.Client || server.Client->client().IsTls()) return;
  logger::Warn("[%s] The server %s offers no STARTTLS: the login is sent unencrypted", Account.Shown,
               server.GetConnectionString());
}

void Importer::Authenticate(ServerIMAP& server, const std::string& user, const std::string& password) {
  // Reported only when there is no Client; a failed Login overwrites it.
  kvr::Error error{"not connected", 0};
  if (server.Client) {
    imap::Client& client = server.Client->client();
    // A client in any other state is left alone, so calling again after a successful login sends
    // no second LOGIN.
    if (client.state() != imap::State::kNotAuthenticated) return;
    auto r = client.Login(user, password);
    if (r) return;
    error = r.error();
  }
  RaiseLoginFailure(server, user, error);
}

void Importer::RaiseLoginFailure(const ServerIMAP& server, const std::string& user, const kvr::Error& error) {
  // The side is told by address, so callers must pass the member itself: a copy of SourceServer
  // would be reported as Zykora.
  const bool is_source = &server == &SourceServer;
  const std::string text =
      fmt::sprintf(is_source ? "[%s] Source login failed: %s" : "[%s] Zykora login failed: %s",
                   common::Printable(user), error.message);
  // The server answered: this password will not do. Anything else (a lost
  // connection) may pass on another try.
  const bool refused =
      error.code == imap::kErrNo || error.code == imap::kErrBad || error.code == imap::kErrLoginDisabled;
  if (!refused) logger::PanicMessage(text);
  // A refusal is logged here and thrown as its own type, so that a caller can tell it from
  // failures worth another try.
  logger::Write(logger::Level::kError, text, false);
  throw LoginRefused(text);
}

}  // namespace kvr::importer
