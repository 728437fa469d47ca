// IMAP4rev1 client connection (RFC 3501).
//
// One Client is one connection to one server, used by one thread at a time.
// Commands are sent and awaited one after the other; untagged responses that
// belong to the running command are either collected into its Completion or,
// when the caller passes a handler, handed to the handler as they arrive and
// released right after (streaming FETCH: memory does not grow with the size
// of a folder). Untagged responses that belong to no running command
// (EXISTS, RECENT, FLAGS, capability updates, BYE ...) update the connection
// state and are then dropped.
//
// A command table maps each command name to the states it may be sent in and
// the untagged labels that belong to it. Callers extend it with Register; a
// command the table refuses (unknown, or not allowed in the current state) is
// not sent and fails with ErrorKind::kRefused.
//
// Errors are values (kvr::Error): kNo or kBad for a NO or BAD completion,
// whose message is the server's text; kConnection, kTimeout, kTls,
// kProtocol or kBye for a connection that is broken; kRefused,
// kNotSupported or kLoginDisabled for a command that was not sent. Nothing here
// ever puts the LOGIN password into an error text or into the wire trace.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "imap/response.h"
#include "imap/transport.h"

namespace kvr::imap {

enum class State { kNotAuthenticated, kAuthenticated, kSelected, kLogout };
std::string_view StateName(State s);  // "not authenticated", "authenticated", ...

// One entry of the command table.
struct CommandSpec {
  std::set<State> states;        // states the command may be sent in
  std::set<std::string> labels;  // untagged labels (upper case) that are its data
};

// The bytes of a literal produced while it is sent, so that a large item
// need not be joined into one buffer first: `write` hands its `size` octets
// to the sink in pieces, each valid only during the sink call.
struct LiteralSource {
  std::uint64_t size = 0;
  std::function<void(const std::function<void(std::string_view)>& sink)> write;
};

// One argument of a command, written on the wire according to its kind.
struct Arg {
  enum class Kind {
    kAtom,      // written unchanged
    kString,    // quoting rule: a quoted string when the text is ASCII without
                // CR, LF or NUL (backslash before " and \), a literal otherwise
    kLiteral,   // always a literal (synchronizing, or {n+} with LITERAL+)
    kNumber,    // decimal
    kList,      // ( elements separated by single blanks )
    kMailbox,   // UTF-8 mailbox name: modified UTF-7, then as kString
    kResponse,  // a line of its own, sent after the server's continuation
                // (a SASL response); must be the last argument
  };
  Kind kind = Kind::kAtom;
  std::string text;
  std::uint64_t number = 0;
  std::vector<Arg> list;
  const LiteralSource* source = nullptr;  // kLiteral: bytes from here instead of `text`;
                                          // borrowed, must outlive the command

  static Arg Atom(std::string s) { return {Kind::kAtom, std::move(s), 0, {}}; }
  static Arg String(std::string s) { return {Kind::kString, std::move(s), 0, {}}; }
  static Arg Literal(std::string s) { return {Kind::kLiteral, std::move(s), 0, {}}; }
  static Arg Literal(const LiteralSource& from) { return {Kind::kLiteral, {}, 0, {}, &from}; }
  static Arg Number(std::uint64_t n) { return {Kind::kNumber, {}, n, {}}; }
  static Arg List(std::vector<Arg> l) { return {Kind::kList, {}, 0, std::move(l)}; }
  static Arg Mailbox(std::string s) { return {Kind::kMailbox, std::move(s), 0, {}}; }
  static Arg Response(std::string s) { return {Kind::kResponse, std::move(s), 0, {}}; }
};

// A command to send: its name as in the table ("FETCH", "UID SEARCH",
// "ZYKLIST") and its arguments. The name is written as given.
struct Command {
  std::string name;
  std::vector<Arg> args;
};

// A command that completed with OK.
struct Completion {
  std::string tag;
  std::string code;  // response code of the tagged OK, if any
  std::vector<Value> code_args;
  std::string text;            // the tagged OK's text
  std::vector<Response> data;  // the command's untagged responses (not
                               // filled when a handler received them)
};

// Receives the command's untagged responses one by one as they arrive. The
// response is released when the handler returns (it may move from it). The
// client raises nothing itself; an exception the handler throws is the
// caller's own and passes through, after the connection is marked broken
// (the rest of the command's responses would arrive out of step).
using ResponseHandler = std::function<void(Response&)>;

// What the last SELECT or EXAMINE reported.
struct MailboxStatus {
  std::string name;  // UTF-8, as the caller gave it
  bool read_only = false;
  std::uint32_t exists = 0;  // kept current by untagged EXISTS / EXPUNGE
  std::uint32_t recent = 0;
  std::uint32_t uid_validity = 0;
  std::uint32_t uid_next = 0;
  std::vector<std::string> flags;
};

// A date-time as APPEND sends it: "dd-Mon-yyyy hh:mm:ss +hhmm" (RFC 3501).
struct InternalDate {
  int year = 1, month = 1, day = 1;  // month 1..12
  int hour = 0, minute = 0, second = 0;
  int zone_minutes = 0;  // offset east of UTC, e.g. +120
};
std::string FormatInternalDate(const InternalDate& d);  // without quotes

// One LIST-form reply line: "* LIST (attrs) delim name [extra ...]".
struct ListEntry {
  std::vector<Value> attrs;  // the attribute list's elements (atoms, or sublists)
  std::string delim;         // hierarchy delimiter; empty for NIL
  std::string name;          // decoded from modified UTF-7; INBOX in any case is "INBOX"
  std::vector<Value> extra;  // elements after the name (vendor attribute list)
};
// Reads a LIST-form response (label LIST, LSUB or XLIST; vendor replies such
// as ZYKLIST's folder lines come labelled LIST); an error for any other
// label or shape, e.g. a line labelled ZYKLIST.
Result<ListEntry> ParseList(const Response& r);

// The greeting wait of a connection whose idle time is not limited.
inline constexpr std::chrono::milliseconds kDefaultGreetingTimeout{60000};

// Connection settings.
struct ConnectOptions {
  std::string host;      // name or address; used for SNI and host-name verification
  std::string port;      // decimal text, e.g. "993"
  bool tls = false;      // true: TLS from the first byte (implicit TLS)
  bool starttls = true;  // plain only: upgrade when STARTTLS is announced
  Trust trust;           // the certificates TLS trusts (default: the system's)
  std::chrono::milliseconds connect_timeout{30000};
  // How long the server may take to greet once the connection stands, and
  // the limit of every read and write of the opening exchange (TLS
  // handshakes, STARTTLS, CAPABILITY) until Connect returns. Unset: the
  // idle_timeout, or kDefaultGreetingTimeout when that is zero, so that a
  // server that accepts and never speaks cannot hold the caller for good
  // even when idle data is not limited.
  std::optional<std::chrono::milliseconds> greeting_timeout;
  // Once Connect returned, a read or write that makes no progress for this long
  // fails with ErrorKind::kTimeout and breaks the connection; a response that keeps
  // arriving, however long, is never cut. Zero: no limit.
  std::chrono::milliseconds idle_timeout{0};
  // A literal of a response larger than this is read off the wire and
  // dropped instead of being held: the value arrives as a literal with empty
  // text and Value::number holding the announced size. Zero: no limit.
  std::uint64_t drop_literals_over = 0;
  // What is read from the server is paced by `read_throttle` and what is
  // written to it by `write_throttle` (see Transport::Dial); null: no
  // limit. Both must outlive the client.
  Throttle* read_throttle = nullptr;
  Throttle* write_throttle = nullptr;
  // Receives every line sent ("C: ...") and every response received
  // ("S: ..."), for debug logging. LOGIN's password is replaced by "***";
  // long literals are abbreviated. Null: no trace.
  std::function<void(std::string_view)> trace;
};

// The greeting wait `options` ask for (see ConnectOptions::greeting_timeout).
std::chrono::milliseconds GreetingWait(const ConnectOptions& options);

class Transport;       // imap/transport.h
class ResponseReader;  // imap/reader.h

class Client {
 public:
  // Opens the connection the way the program needs it: TCP within
  // connect_timeout; TLS at once when `tls`; the greeting within the
  // greeting wait (GreetingWait); for a plain connection whose greeting (or,
  // when the greeting carries none, a CAPABILITY reply) announces STARTTLS and
  // `starttls` is set: STARTTLS, the TLS handshake, then CAPABILITY again.
  // TLS verifies the chain against the system trust store (SSL_CERT_FILE /
  // SSL_CERT_DIR honoured), the host name (or IP address), TLS 1.2 or later.
  // A greeting of BYE is an error; PREAUTH starts authenticated.
  static Result<std::unique_ptr<Client>> Connect(const ConnectOptions& options);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // --- state -------------------------------------------------------------
  State state() const { return state_; }
  // Capabilities in upper case (e.g. "IMAP4REV1", "STARTTLS", "ID",
  // "LITERAL+", "LOGINDISABLED", "AUTH=PLAIN").
  const std::set<std::string>& capabilities() const { return caps_; }
  bool HasCapability(std::string_view cap) const;  // case-insensitive
  bool IsTls() const;
  // The selected mailbox, when state() is kSelected.
  const std::optional<MailboxStatus>& selected() const { return selected_; }

  // --- command table -----------------------------------------------------
  // Adds or replaces the entry for `name` (matched case-insensitively).
  void Register(std::string name, CommandSpec entry);
  const CommandSpec* Lookup(std::string_view name) const;

  // --- generic execution -------------------------------------------------
  // Sends the command (if the table allows it in the current state), waits
  // for its tagged completion and returns it. Untagged responses whose label
  // is in the command's entry go to `handler` when given, else into
  // Completion::data. NO/BAD -> error with the server's text.
  Result<Completion> Execute(const Command& cmd, const ResponseHandler& handler = {});

  // --- the commands the program uses --------------------------------------
  Result<Completion> Capability();  // refreshes capabilities()
  Result<Completion> Noop();
  // LOGIN name password, each by the quoting rule. Fails with
  // ErrorKind::kLoginDisabled without sending when LOGINDISABLED is announced.
  // On success capabilities are refreshed from the reply's CAPABILITY code,
  // else with a CAPABILITY command.
  Result<Completion> Login(std::string_view user, std::string_view password);
  // AUTHENTICATE PLAIN (RFC 4616) as `admin` acting for `user` (the
  // authorization identity): with SASL-IR the response goes in the command,
  // else after the server's continuation. Fails with
  // ErrorKind::kNotSupported, nothing sent, when AUTH=PLAIN is not
  // announced. Capabilities are refreshed as Login refreshes them; neither
  // the password nor the response reaches the trace.
  Result<Completion> AuthenticatePlain(std::string_view user, std::string_view admin,
                                       std::string_view password);
  Result<Completion> Logout();  // state becomes kLogout; the connection is closed
  // LOGOUT sent and the connection closed without waiting for the server's
  // answer, which would change nothing for a client that is done: one round
  // trip less. The state becomes kLogout whether or not the write succeeded.
  Result<void> LogoutWithoutWaiting();
  // ID with raw argument (e.g. a list); data holds the untagged ID response.
  // Fails with ErrorKind::kNotSupported, nothing sent, when ID is not announced.
  Result<Completion> Id(const Arg& parameters);
  // The same ID begun (see Begin): its reply is read with Await and a
  // handler.
  Result<std::string> BeginId(const Arg& parameters);
  // LIST reference pattern (both UTF-8; modified UTF-7 and quoting applied).
  Result<Completion> List(std::string_view reference, std::string_view pattern);
  Result<Completion> Create(std::string_view mailbox);
  // SELECT / EXAMINE; on OK state is kSelected and selected() describes it;
  // on NO/BAD no mailbox is selected (state kAuthenticated).
  Result<MailboxStatus> Select(std::string_view mailbox);
  Result<MailboxStatus> Examine(std::string_view mailbox);
  // FETCH <set> (<items>), e.g. Fetch("1:*", "UID BODY[]", handler). With a
  // handler every FETCH response goes to it as it arrives.
  Result<Completion> Fetch(std::string_view set, std::string_view items, const ResponseHandler& handler = {});
  Result<Completion> UidFetch(std::string_view set, std::string_view items,
                              const ResponseHandler& handler = {});
  // UID SEARCH [CHARSET <charset>] <criteria>; returns the numbers of the
  // first SEARCH response in server order (empty when none came).
  Result<std::vector<std::uint32_t>> UidSearch(std::string_view charset, const std::vector<Arg>& criteria);
  // UID SEARCH CHARSET UTF-8 HEADER <name> <value>, both by the quoting rule.
  Result<std::vector<std::uint32_t>> UidSearchHeader(std::string_view name, std::string_view value);
  // UID STORE <set> <item> (<flags>), e.g. ("5", "+FLAGS.SILENT", {"\\Deleted"}).
  Result<Completion> UidStore(std::string_view set, std::string_view item,
                              const std::vector<std::string>& flags);
  // EXPUNGE; data holds the untagged EXPUNGE responses.
  Result<Completion> Expunge();
  // UID EXPUNGE <set> (RFC 4315): removes only the \Deleted messages of the
  // set, so messages others flagged stay. Fails with ErrorKind::kNotSupported,
  // nothing sent, when UIDPLUS is not announced.
  Result<Completion> UidExpunge(std::string_view set);
  // APPEND mailbox (flags) "date" literal. The message goes as a literal:
  // {n+} without waiting when LITERAL+ is announced, else {n} and the data
  // after the server's "+".
  Result<Completion> Append(std::string_view mailbox, const std::vector<std::string>& flags,
                            const std::optional<InternalDate>& date, std::string_view message);
  // The same with the message produced while it is written.
  Result<Completion> Append(std::string_view mailbox, const std::vector<std::string>& flags,
                            const std::optional<InternalDate>& date, const LiteralSource& message);

  // --- pipelining --------------------------------------------------------
  // Sends `cmd` without waiting for its completion and returns its tag. The
  // command must need no continuation from the server (a literal goes only
  // as {n+} with LITERAL+) and must not change the connection's state
  // (SELECT, LOGIN ...); otherwise ErrorKind::kRefused and nothing is sent. Its
  // untagged responses are not collected. Completions of begun commands are
  // kept in whatever order they arrive, also while another command runs.
  Result<std::string> Begin(const Command& cmd);
  // Reads responses until the begun command `tag` completed: its Completion,
  // or its NO/BAD as an error; a broken connection fails every wait.
  Result<Completion> Await(const std::string& tag);
  // The same, with the untagged responses of the command's kind (its table
  // entry's labels) read meanwhile handed to `handler` as they arrive. Only
  // one begun command whose data comes back this way may be outstanding:
  // the responses carry no tag.
  Result<Completion> Await(const std::string& tag, const ResponseHandler& handler);
  // Begun commands whose completion has not been read yet.
  std::size_t InFlight() const { return in_flight_.size(); }
  // Begun commands are gathered and written together: with the next
  // command that waits, before any wait for the server, once 64 KiB are
  // gathered, or here.
  Result<void> Flush();
  // `hook` runs whenever this connection is about to wait for the server
  // (nothing to be read yet); empty: none. For another connection's
  // gathered commands, while one thread serves both.
  void SetBeforeWait(std::function<void()> hook) { before_wait_ = std::move(hook); }
  // LOGIN sent without waiting, so that the commands that follow it (begun
  // or executed) go out behind it; the server takes them in order. Until
  // its completion is read the connection counts as authenticated, and
  // when the server refuses the login it falls back to not authenticated
  // (the commands behind it are then refused by the server). Fails as
  // Login does without sending when LOGINDISABLED is announced, and with
  // ErrorKind::kRefused, nothing sent, when a credential needs the server's
  // go-ahead for a literal. The password never reaches the trace.
  Result<std::string> BeginLogin(std::string_view user, std::string_view password);
  // AuthenticatePlain sent without waiting, as BeginLogin sends LOGIN;
  // ErrorKind::kRefused, nothing sent, without SASL-IR (the response would
  // wait for the server's continuation). Its outcome is read by AwaitLogin.
  Result<std::string> BeginAuthenticatePlain(std::string_view user, std::string_view admin,
                                             std::string_view password);
  // The outcome of the begun LOGIN `tag`; on success the capabilities are
  // refreshed as Login refreshes them.
  Result<Completion> AwaitLogin(const std::string& tag);
  // SELECT sent without waiting, so that commands on the folder go out
  // behind it (Begin admits them at once); the server takes them in order.
  // Until its completion is read the connection counts as selected and
  // selected() is empty; a refused SELECT leaves it authenticated (and the
  // commands behind it are refused by the server). ErrorKind::kRefused,
  // nothing sent, while another begun SELECT is outstanding or when the
  // name needs the server's go-ahead for a literal.
  Result<std::string> BeginSelect(std::string_view mailbox);
  // The outcome of the begun SELECT `tag`: the folder's status, as Select
  // returns it.
  Result<MailboxStatus> AwaitSelect(const std::string& tag);

  // A command's bytes up to a synchronizing literal (defined in client.cpp).
  struct Chunk;

  // Whether the connection itself failed (closed, reset, timed out, TLS
  // or protocol error): every later command fails with the same error. A NO
  // or BAD completion leaves the connection usable.
  bool Broken() const { return broken_.has_value() && state_ != State::kLogout; }
  // Why the connection broke ("connection closed by the server", "no data
  // from the server for 300 s" ...); empty when it did not.
  std::string BreakCause() const { return Broken() ? broken_->message : std::string(); }

 private:
  Client();
  Result<void> ReadGreeting(std::chrono::milliseconds timeout);
  // STARTTLS, the handshake within `handshake_timeout`, CAPABILITY again.
  Result<void> UpgradeTls(const std::string& host, std::chrono::milliseconds handshake_timeout,
                          const Trust& trust);
  // Reads the next response, waiting at most `timeout` when given.
  Result<Response> Receive(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  Result<void> Send(std::string_view bytes);
  // Sends one chunk of a command (up to a synchronizing literal's data),
  // streaming literal sources, small pieces joined into larger writes.
  // `hold`: what is left under 64 KiB stays gathered (see Flush).
  Result<void> SendChunk(const Chunk& chunk, bool hold = false);
  // Updates connection state from any response (capabilities, EXISTS, BYE ...).
  void Observe(const Response& r);
  Result<Completion> Run(const Command& cmd, const ResponseHandler& handler, bool redact_args);
  // The table entry of `cmd` when it may be sent now: known, allowed in the
  // current state, on a connection that is not broken.
  Result<const CommandSpec*> Admit(const Command& cmd) const;
  Result<MailboxStatus> SelectLike(std::string_view command, std::string_view mailbox);
  Result<void> Fault(kvr::Error e);  // marks the connection broken
  // Keeps the completion of a begun command; false when `r` completes none.
  bool Settle(const Response& r);
  // Hands `r` to `handler`; a handler that raises abandons `command` and
  // breaks the connection.
  void Deliver(const ResponseHandler& handler, Response& r, const std::string& command);
  // Sends `cmd` (admitted by the caller) without waiting and records it as
  // begun; ErrorKind::kRefused, nothing sent, when it needs a continuation
  // (`what` names it in the error). `redact_args` keeps the arguments out
  // of the trace.
  Result<std::string> SendAhead(const Command& cmd, const std::string& what, bool redact_args);
  // A login command (LOGIN, AUTHENTICATE) run, the capabilities refreshed
  // from its reply or with CAPABILITY; its arguments never reach the trace.
  Result<Completion> RunLogin(const Command& cmd);
  // A login command sent ahead: the connection counts as authenticated
  // until AwaitLogin reads its outcome.
  Result<std::string> SendLoginAhead(const Command& cmd, const std::string& what);

  std::unique_ptr<Transport> transport_;
  std::unique_ptr<ResponseReader> reader_;
  std::function<void(std::string_view)> trace_;
  std::function<void()> before_wait_;
  std::string held_;  // begun commands not written yet
  State state_ = State::kNotAuthenticated;
  std::set<std::string> caps_;
  bool caps_changed_ = false;  // set whenever caps_ is replaced
  std::map<std::string, CommandSpec, std::less<>> table_;
  std::optional<MailboxStatus> selected_;
  MailboxStatus* filling_ = nullptr;  // the status a running SELECT fills
  std::optional<std::string> bye_;    // text of an untagged BYE
  std::optional<kvr::Error> broken_;  // set once the connection failed
  std::chrono::milliseconds idle_timeout_{0};
  std::map<std::string, std::string> in_flight_;        // begun commands: tag -> name (upper case)
  std::string login_tag_;                               // a begun LOGIN not yet settled
  std::string select_tag_;                              // a begun SELECT not yet settled
  std::optional<MailboxStatus> selecting_;              // what the begun SELECT reports
  std::map<std::string, Result<Completion>> finished_;  // their completions, until awaited
  std::uint64_t tag_counter_ = 0;
};

// CREATE mailbox, as Client::Create sends it.
Command CreateCommand(std::string_view mailbox);
// FETCH / UID FETCH <set> (<items>), as Client::Fetch and UidFetch send them.
Command FetchCommand(std::string_view set, std::string_view items);
Command UidFetchCommand(std::string_view set, std::string_view items);

// APPEND mailbox [(flags)] ["date"] literal, as Client::Append sends it;
// `message` is borrowed by the command.
Command AppendCommand(std::string_view mailbox, const std::vector<std::string>& flags,
                      const std::optional<InternalDate>& date, const LiteralSource& message);

// Writes an argument on the wire the way the client sends it (literals as
// {n}CRLF<bytes>); for tests and the test server.
std::string FormatArg(const Arg& a, bool literal_plus = false);

}  // namespace kvr::imap
