// What the migration engine reads from the configuration, read once: the
// two servers, the connection limits, the protocol and the PIM types to
// migrate. An Importer, a verification, a dump and a load are built from
// one Settings value; nothing below reads the configuration itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace kvr::importer {

// Defaults of [Network] idle_timeout (seconds) and [Migrate] max_item_size
// (MiB).
inline constexpr std::int64_t kDefaultIdleTimeout = 300;
inline constexpr std::int64_t kDefaultMaxItemSize = 512;

// Where one server is and how it is reached.
struct ServerAddress {
  std::string host;
  std::string port;  // decimal text; "0" when the configured port is unusable
  // TLS from the first byte; else plain, upgraded with STARTTLS when the
  // server announces it.
  bool tls = false;

  // When set, the login on this server is the admin's, acting for the
  // user (AUTHENTICATE PLAIN with the user as authorization identity); the
  // user's own password is not used here.
  struct Admin {
    std::string user;
    std::string passfile;  // its password's file (see platform/password_file.h)
  };
  std::optional<Admin> admin;
  // PEM certificates trusted for this server in addition to the system's
  // store ([...Server] ca_file); with `ca_only` (ca_only = true) instead of it.
  std::string ca_file;
  bool ca_only = false;

  // "host:port"; an IPv6 address in square brackets.
  std::string Shown() const;
};

struct Settings {
  ServerAddress source;
  ServerAddress target;
  // How long a read or write may go without progress before the connection
  // counts as lost (also the wait for the greeting); 0: no limit.
  std::chrono::seconds idle_timeout{kDefaultIdleTimeout};
  // Source items larger than this are read off the wire and dropped; 0: no
  // limit.
  std::uint64_t max_item_bytes = static_cast<std::uint64_t>(kDefaultMaxItemSize) << 20;
  // [Network] pipeline: the transfer's pipelined protocol, or one command
  // at a time.
  bool pipeline = true;
  // [Network] max_bytes_per_second: the most this process reads from source
  // servers, and the most it writes to target servers, per second, over all
  // its connections together; 0: no limit.
  std::uint64_t max_bytes_per_second = 0;
  // [Migrate] remove_deleted: copies of items deleted at the source are
  // removed from the target (pipelined protocol only); else they are
  // reported and kept.
  bool remove_deleted = false;
  // [Migrate] include and exclude: regular expressions searched in a source
  // folder's path. A folder is migrated when some include matches (every
  // folder, when none is given) and no exclude does.
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  // [Migrate]: the PIM types to migrate (and to verify).
  bool notes = false;
  bool contacts = false;
  bool events = false;
  bool tasks = false;

  // The PIM types enabled above, in the order they are migrated and
  // verified: NOTES, CONTACTS, EVENTS, TASKS.
  std::vector<std::string_view> EnabledTypes() const;

  // Whether both servers log in as an admin: the users need no password.
  bool AdminOnBothSides() const { return source.admin && target.admin; }

  // The settings of `config`. A server's `secure` key when present, else
  // TLS exactly on port 993; a missing or negative idle_timeout or
  // max_item_size takes its default.
  static Settings From(const config::Configuration& config);
};

}  // namespace kvr::importer
