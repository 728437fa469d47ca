/*
 * Turns the parsed configuration into the Settings that a session and a run work from. Each
 * server's address comes from its own section; limits are brought into range here, so later code
 * can use them unchecked.
 */
#include "importer/settings.h"

#include <algorithm>

namespace kvr::importer {
namespace {

ServerAddress AddressOf(const config::Configuration& config, const std::string& section) {
  ServerAddress a;
  a.host = config.GetString(section + ".address");
  // A port that does not fit cannot be connected to; 0 fails alike.
  const std::int64_t port = config.GetInt(section + ".port");
  // Both 70000 and -1 become "0".
  a.port = std::to_string((port < 0 || port > 65535) ? 0 : port);
  // Without an explicit `secure`, only port 993 means TLS from the first byte.
  a.tls = config.Has(section + ".secure") ? config.GetBool(section + ".secure") : port == 993;
  a.ca_file = config.GetString(section + ".ca_file");
  a.ca_only = config.GetBool(section + ".ca_only");
  // An admin exists only if a user name is given; a password file alone is ignored, and logins
  // then use the account's own password.
  if (std::string admin = config.GetString(section + ".admin_user"); !admin.empty()) {
    a.admin = ServerAddress::Admin{std::move(admin), config.GetString(section + ".admin_passfile")};
  }
  return a;
}

}  // namespace

// A host with a colon is an IPv6 address and needs brackets to set off the port: "::1" gives
// "[::1]:993".
std::string ServerAddress::Shown() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// The order here is the order in which a run imports the types.
std::vector<std::string_view> Settings::EnabledTypes() const {
  std::vector<std::string_view> types;
  if (notes) types.push_back("NOTES");
  if (contacts) types.push_back("CONTACTS");
  if (events) types.push_back("EVENTS");
  if (tasks) types.push_back("TASKS");
  return types;
}

Settings Settings::From(const config::Configuration& config) {
  Settings s;
  s.source = AddressOf(config, "SourceIMAP.Server");
  s.target = AddressOf(config, "ZykoraIMAP.Server");
  // A missing or negative setting takes its default; 0 means no limit.
  auto setting = [&](const std::string& key, std::int64_t fallback) {
    if (!config.Has(key)) return fallback;
    const std::int64_t v = config.GetInt(key);
    return v < 0 ? fallback : v;
  };
  s.idle_timeout = std::chrono::seconds(setting("Network.idle_timeout", kDefaultIdleTimeout));
  // The cap keeps the shift below within 64 bits: 2^40 MiB becomes 2^60 bytes. A setting of 25
  // gives 26214400, and 0 stays 0, no limit.
  const std::int64_t max_mib =
      std::min<std::int64_t>(setting("Migrate.max_item_size", kDefaultMaxItemSize), std::int64_t{1} << 40);
  s.max_item_bytes = static_cast<std::uint64_t>(max_mib) << 20;
  s.max_bytes_per_second = static_cast<std::uint64_t>(setting("Network.max_bytes_per_second", 0));
  // Asked for only when present, so a missing key keeps the default of the member.
  if (config.Has("Network.pipeline")) s.pipeline = config.GetBool("Network.pipeline");
  s.notes = config.GetBool("Migrate.notes");
  s.contacts = config.GetBool("Migrate.contacts");
  s.events = config.GetBool("Migrate.events");
  s.tasks = config.GetBool("Migrate.tasks");
  s.remove_deleted = config.GetBool("Migrate.remove_deleted");
  s.include = config.GetStrings("Migrate.include");
  s.exclude = config.GetStrings("Migrate.exclude");
  return s;
}

}  // namespace kvr::importer
