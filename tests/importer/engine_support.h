// Shared pieces of the migration engine tests: two in-process IMAP test
// servers (source and target), the configuration that points at them, a
// captured log, and a pass-through conversion so the expectations do not
// depend on the converters.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "importer/importer.h"
#include "parsers/parser.h"
#include "support/raw_items.h"
#include "support/test_server.h"

namespace kvr::importer::testing {

inline constexpr char kUser[] = "u1@example.com";
inline constexpr char kPass[] = "s3cr3t-pa55";

// Logging goes to one scratch directory for the whole test program; tests
// read what was written after a mark.
class Logs {
 public:
  static std::size_t Mark();  // current size of the INFO series
  static std::string InfoSince(std::size_t mark);
  static std::string All();  // every level's files, concatenated
};

// A server of `dialect` holding `mailboxes` for kUser.
std::unique_ptr<testserver::Server> StartServer(testserver::Dialect dialect, testserver::MailboxSet mailboxes,
                                                testserver::Options extra = {});

// Configuration for a plain connection to both servers with every Migrate
// key set as given.
config::Configuration ConfigFor(const testserver::Server& source, const testserver::Server& target,
                                bool notes = true, bool contacts = true, bool events = true,
                                bool tasks = true);

// Conversions decode and hand the item back; folders come from `folders`.
class PassThroughParser : public parsers::Parser {
 public:
  explicit PassThroughParser(std::shared_ptr<parsers::Parser> folders)
      : Parser(kUser), folders_(std::move(folders)) {}
  Result<parsers::FolderMap> GetFolders(zykimap::Connection& c) override { return folders_->GetFolders(c); }
  mime::Decoded ParseContact(const parsers::FetchedItem& i) const override;
  mime::Decoded ParseEvent(const parsers::FetchedItem& i) const override;
  mime::Decoded ParseNote(const parsers::FetchedItem& i) const override;
  mime::Decoded ParseTask(const parsers::FetchedItem& i) const override;

 private:
  std::shared_ptr<parsers::Parser> folders_;
};

// An Importer for `config` with [Network] pipeline set to `pipeline`.
Importer EngineFor(const config::Configuration& config, bool pipeline);

// Does what Run does before its import phases (connect, detect, log in,
// list both sides, ZYKSTART), with the source conversions replaced by the
// pass-through. The caller calls the import operations and Logout.
void Prepare(Importer& i);
// LOGOUT on both connections.
void Finish(Importer& i);

// A single-part item with the given header lines and body.
std::string Item(std::string_view subject, std::string_view body,
                 std::string_view content_type = "text/plain; charset=utf-8");
using testserver::BodyOf;
using testserver::Lines;
using testserver::Md5Hex;
using testserver::SourceRef;

}  // namespace kvr::importer::testing
