// One connection of the test server: it reads commands, answers them as the
// configured dialect does, records them in the transcript and carries out
// the injected faults. Served by its own thread; the mailboxes it reads and
// changes are shared with the other connections under Server::Impl::mu.
//
// The methods are defined by concern:
//   session.cpp           the command loop, dispatch, capabilities, LOGIN
//   wire.cpp              reading commands and literals, writing responses
//   faults.cpp            injected faults (NO/BAD, DROP, STALL, HUGE, malformed)
//   commands_mailbox.cpp  LIST, CREATE, SELECT/EXAMINE, APPEND
//   commands_message.cpp  FETCH, SEARCH, STORE, EXPUNGE, UID EXPUNGE, CLOSE
//   dialects.cpp          what differs between the three dialects: the ID
//                         reply, LIST's selection options, zykora's commands
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap/reader.h"
#include "support/mailbox_store.h"
#include "support/server_impl.h"
#include "support/test_server.h"

namespace kvr::testserver {

class Session {
 public:
  Session(Server::Impl& srv, int fd, int id, bool implicit_tls)
      : s_(srv), fd_(fd), id_(id), implicit_tls_(implicit_tls) {}
  ~Session() {
    if (ssl_) SSL_free(ssl_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Greets the client and answers its commands until it leaves, the
  // connection breaks or a fault ends it.
  void Run();

 private:
  using Value = imap::Value;

  // ---- session.cpp -------------------------------------------------------
  void Handle(const std::string& wire, std::string trace);
  void Dispatch(const std::string& tag, const std::string& name, std::vector<Value>& args);
  std::vector<std::string> CapList() const;
  std::string Caps() const;
  bool HasCap(std::string_view cap) const;
  void Login(const std::string& tag, std::vector<Value>& args);
  void Authenticate(const std::string& tag, std::vector<Value>& args);
  // Logs `user` in and answers `tag` with OK.
  void LoggedIn(const std::string& tag, const std::string& user);
  Fold* Selected(Account& a) { return selected_.empty() ? nullptr : a.Find(selected_); }
  // How the transcript marks a line of this connection: "C<id> " for what
  // the client sent, "S<id> " for the completions.
  std::string Mark(char side) const {
    std::string mark(1, side);
    mark += std::to_string(id_);
    mark += ' ';
    return mark;
  }

  // ---- wire.cpp ----------------------------------------------------------
  bool StartTls();
  bool ReadMore();
  bool ReadLine(std::string& line);
  // Reads one command with its literals; `wire` holds it as sent (literal
  // bytes inline), `trace` the lines without literal bytes.
  bool ReadCommand(std::string& wire, std::string& trace);
  // Queues one complete response (ending in CRLF); honours drop_after and
  // an armed DROP or STALL fault.
  void Send(std::string_view response);
  void Flush();
  void Drop();
  // Sends the tagged completion and records it in the transcript.
  void Done(const std::string& tag, const std::string& status, const std::string& text);

  // ---- faults.cpp --------------------------------------------------------
  // Answers the command as an injected fault says, if one applies; false
  // when the command is to be answered as usual (also when a DROP or STALL
  // was armed to act after some of its responses).
  bool InjectFault(const std::string& tag, const std::string& name, const std::string& wire);
  // The fault for this command, if any. `early`: only the faults of APPEND
  // that act before its literal is read; otherwise every other one.
  std::optional<Fault> MatchFault(const std::string& name, const std::string& wire, bool early);
  // A DROP or STALL fault of APPEND acts on the command's first line,
  // before its literal is read. True when it did.
  bool EarlyFault(const std::string& line);
  // Carries out a DROP or STALL fault: what is queued goes out, then the
  // connection is closed, or left unanswered and unread until the server
  // stops.
  void Cut(const std::string& how);
  // Answers a FETCH with a literal announced far larger than what follows.
  void Huge();

  // ---- commands_mailbox.cpp ----------------------------------------------
  std::optional<std::string> MailboxArg(const Value& v);
  bool HasChildren(Account& a, const std::string& name);
  void List(const std::string& tag, std::vector<Value>& args);
  void Create(const std::string& tag, std::vector<Value>& args);
  void Select(const std::string& tag, const std::string& name, std::vector<Value>& args);
  void Append(const std::string& tag, std::vector<Value>& args);

  // ---- commands_message.cpp ----------------------------------------------
  void Fetch(const std::string& tag, bool uid, std::vector<Value>& args);
  // One search key at args[i]; advances i. nullopt = syntax error.
  using Pred = std::function<bool(Msg&, std::size_t seq)>;
  std::optional<Pred> SearchKey(std::vector<Value>& args, std::size_t& i, const Fold& f);
  void Search(const std::string& tag, bool uid, std::vector<Value>& args);
  void Store(const std::string& tag, bool uid, std::vector<Value>& args);
  // Removes the \Deleted messages of the selected folder, each announced by
  // an untagged EXPUNGE; `reply` false for CLOSE (nothing sent). `uid_set`,
  // when given, spares the messages outside it (UID EXPUNGE).
  void Expunge(const std::string& tag, bool reply, const std::string* uid_set = nullptr);
  void UidExpunge(const std::string& tag, std::vector<Value>& args);

  // ---- dialects.cpp ------------------------------------------------------
  std::string DefaultId() const;
  // Whether LIST takes this selection option ("" = none given).
  bool ListOptionKnown(const std::string& option) const;
  // The attributes a LIST selection option adds to a folder's LIST response.
  static std::string ListOptionAttributes(const std::string& option, const FolderSpec& def);
  // Answers a command only the dialect has; false when it has none such.
  bool DialectCommand(const std::string& tag, const std::string& name, std::vector<Value>& args);
  void ZykStart(const std::string& tag, std::vector<Value>& args);
  void ZykList(const std::string& tag, std::vector<Value>& args);
  void ZykSetType(const std::string& tag, std::vector<Value>& args);

 private:
  Server::Impl& s_;
  int fd_;
  int id_;
  bool implicit_tls_;
  SSL* ssl_ = nullptr;
  bool tls_ = false;
  bool closed_ = false;
  std::string in_;
  std::size_t pos_ = 0;
  std::string first_line_;          // first line of the command being handled
  std::optional<std::string> cut_;  // an armed DROP or STALL ...
  int cut_at_ = 0;                  // ... carried out when sent_ reaches this
  std::string out_;
  int sent_ = 0;
  bool authed_ = false;
  std::string user_;
  std::string selected_;
  bool read_only_ = false;
  bool zyk_ = false;
};

}  // namespace kvr::testserver
