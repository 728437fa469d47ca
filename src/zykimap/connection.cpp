/*
 * Adds vendor commands, a LIST with an option and an ID exchange to a generic IMAP client, which
 * does the sending and waiting. Connections that use the ZYK commands should come from
 * NewConnection, because the constructor registers nothing. The command methods build typed
 * arguments and pass them to Execute; both paths of GetID end in ParseIdReply, which leaves the
 * table itself to AsMap.
 */
#include "zykimap/connection.h"

#include "common/text.h"

namespace kvr::zykimap {
namespace {

using imap::Arg;
using imap::Command;

// Built during dynamic initialization, so NewConnection must not be called from another file's
// static initializer, where this set may not exist yet.
const std::set<imap::State> kAfterLogin = {imap::State::kAuthenticated, imap::State::kSelected};

// A ZYKVERSION field without its quotes and surrounding white space.
std::string Trim(std::string_view s) { return std::string(common::Trim(s, " \r\n\t\"")); }

}  // namespace

Connection::Connection(std::unique_ptr<imap::Client> client) : client_(std::move(client)) {}

// The client must not be null, and registration has to come before the move, which empties the
// pointer.
std::unique_ptr<Connection> NewConnection(std::unique_ptr<imap::Client> client) {
  client->Register("ZYKSTART", {kAfterLogin, {"ZYKSTART", "ZYKVERSION"}});
  client->Register("ZYKLIST", {kAfterLogin, {"ZYKLIST", "LIST"}});
  client->Register("ZYKSETTYPE", {kAfterLogin, {"ZYKSETTYPE"}});
  return std::make_unique<Connection>(std::move(client));
}

imap::Command ZykStartCommand(std::string_view version) {
  return Command{"ZYKSTART", {Arg::Atom(std::string(version)), Arg::List({})}};
}

imap::Command ZykSetFolderTypeCommand(std::uint32_t first, std::uint32_t second, std::string_view type) {
  return Command{"ZYKSETTYPE",
                 {Arg::List({Arg::Number(first), Arg::Number(second)}), Arg::Atom(std::string(type))}};
}

Result<imap::Completion> Connection::ZykStart(std::string_view version) {
  return client_->Execute(ZykStartCommand(version));
}

Result<imap::Completion> Connection::ZykList() {
  return client_->Execute(
      Command{"ZYKLIST",
              {Arg::List({}), Arg::String("*"),
               Arg::List({Arg::Atom("FUID"), Arg::Atom("FUSERID"), Arg::Atom("FTYPE")})}});
}

Result<imap::Completion> Connection::ZykSetFolderType(std::uint32_t first, std::uint32_t second,
                                                      std::string_view type) {
  return client_->Execute(ZykSetFolderTypeCommand(first, second, type));
}

Result<imap::Completion> Connection::ListExtended(std::string_view option, std::string_view reference,
                                                  std::string_view pattern) {
  Command cmd{"LIST", {}};
  if (!option.empty()) cmd.args.push_back(Arg::List({Arg::Atom(std::string(option))}));
  cmd.args.push_back(Arg::Mailbox(std::string(reference)));
  cmd.args.push_back(Arg::Mailbox(std::string(pattern)));
  return client_->Execute(cmd);
}

Result<IDMap> Connection::GetID(const std::function<void()>& behind) {
  const Arg parameters = Arg::List({Arg::String("")});
  if (!behind) {
    auto done = client_->Id(parameters);
    if (!done) return std::unexpected(done.error());
    return ParseIdReply(done->data);
  }
  auto tag = client_->BeginId(parameters);
  if (!tag) return std::unexpected(tag.error());
  // Runs only once BeginId has succeeded; after a failure there the callback is never called, so
  // callers can't count on its commands having been sent.
  behind();
  std::vector<imap::Response> data;
  // Awaiting by tag picks out the ID command's completion among those the callback may have
  // started; the responses are moved into local storage because parsing starts after the wait.
  auto done = client_->Await(*tag, [&data](imap::Response& r) { data.push_back(std::move(r)); });
  if (!done) return std::unexpected(done.error());
  return ParseIdReply(data);
}

IDMap ParseIdReply(const std::vector<imap::Response>& data) {
  if (data.empty() || data.front().fields.empty()) return {};
  return AsMap(data.front().fields[0]);
}

IDMap AsMap(const imap::Value& field) {
  if (!field.IsList() || field.list.size() % 2 != 0) return {};
  IDMap out;
  for (std::size_t i = 0; i < field.list.size(); i += 2) {
    const imap::Value& name = field.list[i];
    const imap::Value& value = field.list[i + 1];
    // One bad pair discards the pairs already read too, so a caller never sees a partial table.
    if (!name.IsText() || !(value.IsText() || value.IsNil())) return {};
    if (value.IsNil()) {
      // Erasing, not just skipping, keeps the last-one-wins rule: ("a" "1" "a" NIL) ends without
      // "a".
      out.erase(Trim(name.FieldText()));
      continue;
    }
    out[Trim(name.FieldText())] = Trim(value.FieldText());
  }
  return out;
}

}  // namespace kvr::zykimap
