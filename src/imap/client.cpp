/*
 * Speaks IMAP over one connection. A command is checked against a table of names and states,
 * serialised into chunks that break where the server must answer first, and written; responses are
 * then read until the tagged completion arrives. Commands run one at a time, or are begun under a
 * tag and awaited later. Both ways share the reader, the capability set, the session state and the
 * folder record that untagged responses fill. A transport or protocol failure is recorded and
 * closes the connection, and later traffic is refused with the recorded error.
 */
#include "imap/client.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <limits>

#include "common/text.h"
#include "imap/mutf7.h"
#include "imap/reader.h"
#include "imap/transport.h"

namespace kvr::imap {
namespace {

using Clock = std::chrono::steady_clock;

// The quoting rule: ASCII without CR, LF and NUL goes as a quoted string.
bool Quotable(std::string_view s) {
  // Bytes are read as unsigned, so 0xE9 compares as 233 and is turned down; as a negative signed
  // char it would slip past the last test. An empty string passes and goes out as a pair of
  // quotes.
  for (unsigned char c : s) {
    if (c == 0 || c == '\r' || c == '\n' || c >= 0x80) return false;
  }
  return true;
}

// Puts a backslash before each quote and backslash, so a"b becomes "a\"b". The caller must have
// checked Quotable first, because CR, LF and NUL have no escape inside a quoted string.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

// Bytes of a command up to a synchronizing literal's data; literal sources
// are streamed in at their offsets in `bytes`.
struct Client::Chunk {
  std::string bytes;
  // Offsets ascend, because entries are added while `bytes` grows; senders rely on that to walk
  // the list once. The pointers are borrowed: a source must still exist when its chunk is sent.
  std::vector<std::pair<std::size_t, const LiteralSource*>> sources;
};

namespace {

// Serialises arguments into chunks: a synchronizing literal ends a chunk,
// and the next chunk (starting with the literal's bytes) may only be sent
// after the server's continuation. `trace` gets the same text with literal
// contents left out.
struct Writer {
  bool literal_plus = false;
  // Starts with one empty chunk, so that back() is valid from the first write on.
  std::vector<Client::Chunk> chunks{Client::Chunk()};
  std::string trace;

  void Raw(std::string_view s) {
    chunks.back().bytes += s;
    trace += s;
  }
  // Announces a literal. For 5 bytes it writes {5} and a line break and opens a new chunk for the
  // data; with LITERAL+ it writes {5+} and the data follows in the same chunk, with no wait. The
  // trace shows {5}<5 bytes> instead of the content.
  void Head(std::uint64_t size) {
    std::string head = "{" + std::to_string(size) + (literal_plus ? "+}" : "}");
    trace += head;
    trace += "<" + std::to_string(size) + " bytes>";
    chunks.back().bytes += head;
    chunks.back().bytes += "\r\n";
    if (!literal_plus) chunks.emplace_back();
  }
  void Literal(std::string_view bytes) {
    Head(bytes.size());
    chunks.back().bytes += bytes;
  }
  void Literal(const LiteralSource& source) {
    Head(source.size);
    // The offset is taken after Head has run: 0 in a freshly opened chunk, or just past the {n+}
    // line with LITERAL+. Text added later lies behind that offset and is therefore sent after the
    // streamed data.
    chunks.back().sources.emplace_back(chunks.back().bytes.size(), &source);
  }
  void String(std::string_view s) {
    if (Quotable(s)) {
      Raw(Quote(s));
    } else {
      Literal(s);
    }
  }
  void Arg(const imap::Arg& a) {
    switch (a.kind) {
      case Arg::Kind::kAtom:
        Raw(a.text);
        break;
      case Arg::Kind::kString:
        String(a.text);
        break;
      case Arg::Kind::kLiteral:
        if (a.source) {
          Literal(*a.source);
        } else {
          Literal(a.text);
        }
        break;
      case Arg::Kind::kNumber:
        Raw(std::to_string(a.number));
        break;
      case Arg::Kind::kList:
        // Items recurse, so lists may nest. An empty list comes out as (), and a space goes
        // between items but not before the first.
        Raw("(");
        for (std::size_t i = 0; i < a.list.size(); ++i) {
          if (i) Raw(" ");
          Arg(a.list[i]);
        }
        Raw(")");
        break;
      case Arg::Kind::kMailbox: {
        auto enc = EncodeMailbox(a.text);
        // A name that cannot be encoded is used as given. If it holds bytes outside ASCII, it then
        // fails the quoting rule and goes out as a literal.
        String(enc ? *enc : a.text);
        break;
      }
      case Arg::Kind::kResponse:
        // A response answers the server's continuation, so it ends the command line and opens a
        // chunk of its own. The trace gets a placeholder, since this text can carry a password.
        chunks.back().bytes += "\r\n";
        chunks.emplace_back();
        chunks.back().bytes += a.text;
        trace += "\r\n<response>";
        break;
    }
  }
};

// State sets for the command table. The logout state is in none of them, so commands registered
// with these sets are refused once the connection is logged out.
const std::set<State> kAny = {State::kNotAuthenticated, State::kAuthenticated, State::kSelected};
const std::set<State> kAuthOrSelected = {State::kAuthenticated, State::kSelected};
const std::set<State> kSelectedOnly = {State::kSelected};
const std::set<State> kNotAuth = {State::kNotAuthenticated};

// Saturates instead of wrapping: 4294967296 becomes 4294967295, where a bare cast would give 0.
std::uint32_t Clamp32(std::uint64_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

}  // namespace

std::string_view StateName(State s) {
  switch (s) {
    case State::kNotAuthenticated:
      return "not authenticated";
    case State::kAuthenticated:
      return "authenticated";
    case State::kSelected:
      return "selected";
    case State::kLogout:
      return "logout";
  }
  // Reached just for a value that none of the cases names.
  return "unknown";
}

// Renders one argument as a single string by joining its chunks and pulling in the data of literal
// sources. The chunk borders, where a real send would wait for the server, do not show in the
// result.
std::string FormatArg(const Arg& a, bool literal_plus) {
  Writer w;
  w.literal_plus = literal_plus;
  w.Arg(a);
  std::string out;
  for (const Client::Chunk& c : w.chunks) {
    std::size_t at = 0;
    for (const auto& [offset, source] : c.sources) {
      // Copies the text between the previous source and this one before the source's own data.
      // That keeps wire order when several literals share a chunk, as they do with LITERAL+.
      out.append(c.bytes, at, offset - at);
      source->write([&out](std::string_view piece) { out += piece; });
      at = offset;
    }
    out.append(c.bytes, at);
  }
  return out;
}

// Gives the date-time form that APPEND takes. The 5th of month 3 in 2024 at 07:08:09 with a zone
// of -210 minutes becomes "05-Mar-2024 07:08:09 -0330": the sign is split off, then 210 / 60 is 3
// and 210 % 60 is 30.
std::string FormatInternalDate(const InternalDate& d) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // A month outside 1 to 12 is written as January, which keeps the table index in range.
  int month = d.month >= 1 && d.month <= 12 ? d.month : 1;
  int zone = d.zone_minutes;
  char sign = zone < 0 ? '-' : '+';
  // The zone is made positive before it is divided; otherwise both the hours and the minutes of
  // -210 would carry a minus sign of their own.
  if (zone < 0) zone = -zone;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d-%s-%04d %02d:%02d:%02d %c%02d%02d", d.day, kMonths[month - 1], d.year,
                d.hour, d.minute, d.second, sign, (zone / 60) % 100, zone % 60);
  return buf;
}

// Reads the three leading fields of a LIST, LSUB or XLIST response: attribute list, delimiter and
// name. Fields after those are kept in `extra`. The size test must come before the look at the
// first field, which may not exist.
Result<ListEntry> ParseList(const Response& r) {
  if (r.type != Response::Type::kUntagged || (r.label != "LIST" && r.label != "LSUB" && r.label != "XLIST") ||
      r.fields.size() < 3 || !r.fields[0].IsList()) {
    return kvr::Fail("not a LIST response: " + r.ToString(), ErrorKind::kProtocol);
  }
  ListEntry e;
  e.attrs = r.fields[0].list;
  const Value& delim = r.fields[1];
  // NIL is valid here and means that the server has no hierarchy delimiter; `delim` then keeps its
  // initial value.
  if (delim.IsText()) {
    e.delim = delim.text;
  } else if (!delim.IsNil()) {
    return kvr::Fail("bad delimiter in LIST response: " + r.ToString(), ErrorKind::kProtocol);
  }
  const Value& name = r.fields[2];
  // A folder called 2024 may arrive as an unquoted number, so numbers are accepted as names too.
  if (!name.IsText() && !name.IsNumber()) {
    return kvr::Fail("bad mailbox name in LIST response: " + r.ToString(), ErrorKind::kProtocol);
  }
  std::string raw = name.IsNumber() ? name.text : name.text;
  auto decoded = DecodeMailbox(raw);
  // A name that does not decode is passed on in its raw form, so one odd folder does not make the
  // listing fail.
  e.name = decoded ? *decoded : raw;
  e.extra.assign(r.fields.begin() + 3, r.fields.end());
  return e;
}

// Fills the command table: the states in which a command may be sent, and the untagged labels that
// count as its data. UID STORE lists FETCH because servers report changed flags that way. SELECT
// lists none, since its untagged responses go into the folder record through Observe. A command
// that is not listed here is refused until Register adds it.
Client::Client() : reader_(std::make_unique<ResponseReader>()) {
  table_["CAPABILITY"] = {kAny, {"CAPABILITY"}};
  table_["NOOP"] = {kAny, {}};
  table_["LOGOUT"] = {kAny, {}};
  table_["ID"] = {kAny, {"ID"}};
  table_["STARTTLS"] = {kNotAuth, {}};
  table_["LOGIN"] = {kNotAuth, {"CAPABILITY"}};
  table_["AUTHENTICATE"] = {kNotAuth, {"CAPABILITY"}};
  table_["LIST"] = {kAuthOrSelected, {"LIST"}};
  table_["LSUB"] = {kAuthOrSelected, {"LSUB"}};
  table_["STATUS"] = {kAuthOrSelected, {"STATUS"}};
  table_["SELECT"] = {kAuthOrSelected, {}};
  table_["EXAMINE"] = {kAuthOrSelected, {}};
  table_["CREATE"] = {kAuthOrSelected, {}};
  table_["DELETE"] = {kAuthOrSelected, {}};
  table_["RENAME"] = {kAuthOrSelected, {}};
  table_["SUBSCRIBE"] = {kAuthOrSelected, {}};
  table_["UNSUBSCRIBE"] = {kAuthOrSelected, {}};
  table_["APPEND"] = {kAuthOrSelected, {}};
  table_["CHECK"] = {kSelectedOnly, {}};
  table_["CLOSE"] = {kSelectedOnly, {}};
  table_["EXPUNGE"] = {kSelectedOnly, {"EXPUNGE"}};
  table_["UID EXPUNGE"] = {kSelectedOnly, {"EXPUNGE"}};
  table_["SEARCH"] = {kSelectedOnly, {"SEARCH"}};
  table_["UID SEARCH"] = {kSelectedOnly, {"SEARCH"}};
  table_["FETCH"] = {kSelectedOnly, {"FETCH"}};
  table_["UID FETCH"] = {kSelectedOnly, {"FETCH"}};
  table_["STORE"] = {kSelectedOnly, {"FETCH"}};
  table_["UID STORE"] = {kSelectedOnly, {"FETCH"}};
  table_["COPY"] = {kSelectedOnly, {}};
  table_["UID COPY"] = {kSelectedOnly, {}};
}

Client::~Client() = default;

bool Client::HasCapability(std::string_view cap) const { return caps_.count(common::Upper(cap)) > 0; }
bool Client::IsTls() const { return transport_ && transport_->IsTls(); }

// Adds a command or replaces the entry of the same name. Name and labels are stored in upper case:
// Lookup converts the name it is asked for, whereas response labels are compared just as the
// reader delivers them.
void Client::Register(std::string name, CommandSpec entry) {
  std::set<std::string> labels;
  for (const auto& l : entry.labels) labels.insert(common::Upper(l));
  entry.labels = std::move(labels);
  table_[common::Upper(name)] = std::move(entry);
}

// Returns null for an unknown name. The pointer leads into the table itself, so a later Register
// of the same name changes what it shows.
const CommandSpec* Client::Lookup(std::string_view name) const {
  auto it = table_.find(common::Upper(name));
  return it == table_.end() ? nullptr : &it->second;
}

// An explicit greeting timeout wins, even one of zero. Next comes a positive idle limit, so an
// idle time of 30 s also allows 30 s for the greeting. An idle time of 0 means no limit and falls
// through to the default.
std::chrono::milliseconds GreetingWait(const ConnectOptions& options) {
  if (options.greeting_timeout) return *options.greeting_timeout;
  if (options.idle_timeout.count() > 0) return options.idle_timeout;
  return kDefaultGreetingTimeout;
}

// Brings a connection to the point where a login can follow: dial, TLS handshake if asked for,
// greeting, then STARTTLS. On failure the half-built client is destroyed on return and the caller
// gets just the error.
Result<std::unique_ptr<Client>> Client::Connect(const ConnectOptions& options) {
  auto transport = Transport::Dial(options.host, options.port, options.connect_timeout, options.read_throttle,
                                   options.write_throttle);
  if (!transport) return std::unexpected(transport.error());
  std::unique_ptr<Client> c(new Client());
  c->transport_ = std::move(*transport);
  c->trace_ = options.trace;
  const std::chrono::milliseconds wait = GreetingWait(options);
  // The opening exchange is bounded by the greeting wait even when the idle
  // time is not; the idle limit takes over once the connection is handed out.
  c->idle_timeout_ = wait;
  if (options.drop_literals_over > 0) c->reader_->DropLiteralsOver(options.drop_literals_over);
  if (options.tls) {
    // This deadline covers the handshake alone. The greeting that follows gets a full wait of its
    // own, so with a wait of 10 s the two steps may take up to 20 s together.
    const auto deadline = Clock::now() + wait;
    if (auto t = c->transport_->StartTls(options.host, deadline, options.trust); !t)
      return std::unexpected(t.error());
  }
  if (auto g = c->ReadGreeting(wait); !g) return std::unexpected(g.error());
  if (!options.tls && options.starttls) {
    // The greeting may already have carried the capabilities, in which case Observe has stored
    // them and a round trip is saved.
    if (c->caps_.empty()) {
      if (auto cap = c->Capability(); !cap) return std::unexpected(cap.error());
    }
    if (c->HasCapability("STARTTLS")) {
      if (auto u = c->UpgradeTls(options.host, wait, options.trust); !u) return std::unexpected(u.error());
    }
  }
  c->idle_timeout_ = options.idle_timeout;
  return c;
}

// Takes the first response, which must be an untagged status. OK leaves the state as it is,
// PREAUTH skips the login, and BYE or anything else closes the connection.
Result<void> Client::ReadGreeting(std::chrono::milliseconds timeout) {
  auto r = Receive(timeout);
  if (!r) {
    if (r.error().kind == ErrorKind::kTimeout) {
      return Fault(
          kvr::Error{"no greeting from the server within " + std::to_string(timeout.count() / 1000) + " s",
                     ErrorKind::kTimeout});
    }
    return std::unexpected(r.error());
  }
  if (r->type != Response::Type::kUntagged || !r->IsStatus()) {
    return Fault(kvr::Error{"unexpected greeting: " + r->ToString(80), ErrorKind::kProtocol});
  }
  // Runs before the label is judged, so that capabilities sent inside the greeting are kept and a
  // BYE text is remembered.
  Observe(*r);
  if (r->label == "BYE")
    return Fault(kvr::Error{"server refused the connection: " + r->text, ErrorKind::kBye});
  if (r->label == "PREAUTH") {
    // The server regards the user as logged in already. LOGIN and AUTHENTICATE are refused by the
    // command table from here on.
    state_ = State::kAuthenticated;
  } else if (r->label != "OK") {
    return Fault(kvr::Error{"unexpected greeting: " + r->ToString(80), ErrorKind::kProtocol});
  }
  return {};
}

// Turns the running connection into a TLS one. The order matters: the server's OK, then the check
// that nothing else was received, then the handshake, then a fresh capability query.
Result<void> Client::UpgradeTls(const std::string& host, std::chrono::milliseconds handshake_timeout,
                                const Trust& trust) {
  auto done = Execute(Command{"STARTTLS", {}});
  if (!done) return std::unexpected(done.error());
  // Bytes that arrived after the OK but before the handshake would be
  // unprotected data injected into the session; refuse them.
  if (reader_->Buffered() != 0) {
    return Fault(kvr::Error{"server sent data after STARTTLS", ErrorKind::kProtocol});
  }
  if (auto t = transport_->StartTls(host, Clock::now() + handshake_timeout, trust); !t)
    return Fault(t.error());
  // What the server announced before encryption no longer counts, because it may offer other login
  // methods afterwards. The set is asked for again over TLS.
  caps_.clear();
  auto cap = Capability();
  if (!cap) return std::unexpected(cap.error());
  return {};
}

// Marks the connection as unusable. The first error stays in `broken_` and is what later calls
// report, while this caller gets the error it passed in.
Result<void> Client::Fault(kvr::Error e) {
  if (!broken_) broken_ = e;
  if (transport_) transport_->Close();
  return std::unexpected(std::move(e));
}

Result<void> Client::Send(std::string_view bytes) {
  std::optional<std::chrono::milliseconds> idle;
  // An idle time of 0 leaves `idle` empty, which means a write without a time limit.
  if (idle_timeout_.count() > 0) idle = idle_timeout_;
  if (auto w = transport_->Write(bytes, idle); !w) return Fault(w.error());
  return {};
}

// Sends one chunk, splicing in the data of its literal sources. With `hold` the tail may stay in
// `held_`, so that several begun commands share one write; without it everything gathered so far
// goes out, earlier held commands first.
Result<void> Client::SendChunk(const Chunk& chunk, bool hold) {
  // Pieces are gathered up to this size; larger ones go out as they are.
  constexpr std::size_t kJoin = 64 * 1024;
  if (broken_) return std::unexpected(*broken_);
  Result<void> status;
  // Gathers small pieces in `held_`. With 60 KiB held, a 10 KiB piece would exceed 64 KiB, so the
  // 60 are sent and the 10 held; a 100 KiB piece is sent directly after the flush. After an error
  // further pieces are dropped, although the source goes on producing.
  auto put = [&](std::string_view piece) {
    if (!status) return;
    if (held_.size() + piece.size() <= kJoin) {
      held_.append(piece);
      return;
    }
    status = Flush();
    if (!status) return;
    if (piece.size() >= kJoin) {
      status = Send(piece);
    } else {
      held_.assign(piece);
    }
  };
  std::size_t at = 0;
  for (const auto& [offset, source] : chunk.sources) {
    put(std::string_view(chunk.bytes).substr(at, offset - at));
    std::uint64_t produced = 0;
    source->write([&](std::string_view piece) {
      produced += piece.size();
      put(piece);
    });
    // The server counts exactly the announced number of bytes. With fewer it would take command
    // text for message data, and with more it would read message data as a command. Neither can be
    // mended once the length is out, so the connection is closed.
    if (status && produced != source->size) {
      held_.clear();
      return Fault(kvr::Error{"literal of " + std::to_string(source->size) + " bytes announced, " +
                                  std::to_string(produced) + " produced",
                              ErrorKind::kProtocol});
    }
    at = offset;
  }
  put(std::string_view(chunk.bytes).substr(at));
  if (status && !hold) status = Flush();
  return status;
}

// Writes what was gathered. The buffer is emptied even when the write fails or the connection is
// already broken, so the same bytes are not sent a second time.
Result<void> Client::Flush() {
  if (held_.empty()) return {};
  Result<void> sent = broken_ ? Result<void>(std::unexpected(*broken_)) : Send(held_);
  held_.clear();
  return sent;
}

// Returns the next complete response. With `timeout` one deadline covers the whole wait; without
// it the idle time, if set, limits each single read and starts anew whenever data arrives.
Result<Response> Client::Receive(std::optional<std::chrono::milliseconds> timeout) {
  if (broken_) return std::unexpected(*broken_);
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  const bool idle_limit = !timeout && idle_timeout_.count() > 0;
  while (true) {
    // Without an overall limit, each read may wait the idle time: data
    // that keeps arriving keeps the response going.
    if (idle_limit) deadline = Clock::now() + idle_timeout_;
    // Responses that are already buffered come first, so one read that delivered several of them
    // serves several calls without touching the network.
    auto next = reader_->Next();
    if (!next) {
      auto e = Fault(
          kvr::Error{"malformed response from the server: " + next.error().message, ErrorKind::kProtocol});
      return std::unexpected(e.error());
    }
    if (*next) {
      if (trace_) trace_("S: " + (*next)->ToString(64));
      return std::move(**next);
    }
    // What was begun goes out before waiting for its replies.
    if (auto f = Flush(); !f) return std::unexpected(f.error());
    char buf[65536];
    auto n = transport_->Read(buf, sizeof buf, deadline, before_wait_);
    if (!n) {
      kvr::Error e = n.error();
      // When the server said BYE before it closed, its own text is reported in place of the plain
      // connection error.
      if (bye_ && e.kind == ErrorKind::kConnection)
        e = kvr::Error{"server closed the connection: " + *bye_, ErrorKind::kBye};
      if (e.kind == ErrorKind::kTimeout && idle_limit) {
        e.message = "no data from the server for " + std::to_string(idle_timeout_.count() / 1000) + " s";
      }
      // A read that timed out leaves the connection usable for nothing: the
      // response may arrive later, out of step.
      auto f = Fault(e);
      return std::unexpected(f.error());
    }
    reader_->Feed(std::string_view(buf, *n));
  }
}

// Keeps the client's picture of the session up to date from responses, whichever command is
// running. The callers run it before they hand a response on, so handlers already see the new
// counts.
void Client::Observe(const Response& r) {
  if (r.type == Response::Type::kContinuation) return;
  // This comes before the test for untagged responses because servers often attach the
  // capabilities to the tagged OK of a login.
  if (r.code == "CAPABILITY") {
    caps_.clear();
    for (const Value& v : r.code_args) {
      if (v.IsText()) caps_.insert(common::Upper(v.text));
    }
    // Lets the login code see whether it still has to ask for the capabilities.
    caps_changed_ = true;
  }
  if (r.type != Response::Type::kUntagged) return;
  const std::string& l = r.label;
  if (l == "CAPABILITY") {
    caps_.clear();
    for (const Value& v : r.fields) {
      if (v.IsText()) caps_.insert(common::Upper(v.text));
    }
    caps_changed_ = true;
    return;
  }
  if (l == "BYE") {
    bye_ = r.text;
    return;
  }
  // While a SELECT runs, counts and flags belong to the folder being opened, so its record takes
  // precedence over the selected one. With neither there is nothing to update.
  MailboxStatus* m = filling_ ? filling_ : (selected_ ? &*selected_ : nullptr);
  if (!m) return;
  if (l == "EXISTS" && r.number) {
    m->exists = Clamp32(*r.number);
  } else if (l == "RECENT" && r.number) {
    m->recent = Clamp32(*r.number);
  } else if (l == "EXPUNGE" && r.number) {
    // Each EXPUNGE removes one message. The test keeps the count from dropping below zero if the
    // server reports more of them than it announced.
    if (m->exists > 0) --m->exists;
  } else if (l == "FLAGS" && !r.fields.empty() && r.fields[0].IsList()) {
    m->flags.clear();
    for (const Value& v : r.fields[0].list) m->flags.push_back(v.text);
  } else if (l == "OK") {
    if (r.code == "UIDVALIDITY" && !r.code_args.empty() && r.code_args[0].IsNumber()) {
      m->uid_validity = Clamp32(r.code_args[0].number);
    } else if (r.code == "UIDNEXT" && !r.code_args.empty() && r.code_args[0].IsNumber()) {
      m->uid_next = Clamp32(r.code_args[0].number);
    }
  }
}

Result<Completion> Client::Execute(const Command& cmd, const ResponseHandler& handler) {
  return Run(cmd, handler, false);
}

// Checks a command before a byte of it is sent. The table and the state are tested ahead of
// `broken_`, so an unknown or misplaced command is reported as refused even on a broken
// connection.
Result<const CommandSpec*> Client::Admit(const Command& cmd) const {
  const CommandSpec* entry = Lookup(cmd.name);
  if (!entry) return kvr::Fail("command " + cmd.name + " is not known to the client", ErrorKind::kRefused);
  if (!entry->states.count(state_)) {
    return kvr::Fail("command " + cmd.name + " is not allowed in state " + std::string(StateName(state_)),
                     ErrorKind::kRefused);
  }
  if (broken_) return std::unexpected(*broken_);
  return entry;
}

namespace {

// The command on the wire under `tag`, in chunks; `trace_head` gets the
// tag and name alone.
Writer Encode(const Command& cmd, const std::string& tag, bool literal_plus,
              std::string* trace_head = nullptr) {
  // Builds, for example, A7 UID FETCH 1:5 (FLAGS) and a line break. The trace head is copied
  // before the arguments are added, which is what lets a login be traced without its credentials.
  Writer w;
  w.literal_plus = literal_plus;
  w.Raw(tag);
  w.Raw(" ");
  w.Raw(cmd.name);
  if (trace_head) *trace_head = w.trace;
  for (const Arg& a : cmd.args) {
    // A response argument starts on a line of its own, so a space here would be left dangling at
    // the end of the command line.
    if (a.kind != Arg::Kind::kResponse) w.Raw(" ");
    w.Arg(a);
  }
  // The closing line break goes into the last chunk, behind the data of a trailing literal.
  w.chunks.back().bytes += "\r\n";
  return w;
}

}  // namespace

// Sends a command and reads until its tagged completion. Each continuation request releases the
// next chunk, untagged responses are observed and filtered by label, and the completion moves the
// session state. Commands begun earlier may complete meanwhile; their results are set aside.
Result<Completion> Client::Run(const Command& cmd, const ResponseHandler& handler, bool redact_args) {
  const std::string name = common::Upper(cmd.name);
  auto admitted = Admit(cmd);
  if (!admitted) return std::unexpected(admitted.error());
  const CommandSpec* entry = *admitted;
  const bool is_select = name == "SELECT" || name == "EXAMINE";
  // Two folders being opened at once would compete for the single `filling_` pointer.
  if (is_select && !select_tag_.empty())
    return kvr::Fail("a SELECT is still outstanding", ErrorKind::kRefused);

  const std::string tag = "A" + std::to_string(++tag_counter_);
  std::string trace_head;
  Writer w = Encode(cmd, tag, HasCapability("LITERAL+"), &trace_head);
  if (trace_) trace_("C: " + (redact_args ? trace_head + " ***" : w.trace));

  MailboxStatus filling;
  if (is_select) {
    // A new SELECT closes the previous mailbox whatever its outcome.
    selected_.reset();
    if (state_ == State::kSelected) state_ = State::kAuthenticated;
    filling_ = &filling;
  }
  // `filling_` points at a local variable here, so it must be cleared on each way out, including
  // errors and exceptions. For other commands `active` is false, which leaves the pointer of a
  // begun SELECT alone.
  struct ResetFilling {
    MailboxStatus*& f;
    bool active;
    ~ResetFilling() {
      if (active) f = nullptr;
    }
  } reset{filling_, is_select};

  std::size_t next_chunk = 0;
  // The first chunk goes without hold, so commands begun earlier are written ahead of this one.
  if (auto s = SendChunk(w.chunks[next_chunk++]); !s) return std::unexpected(s.error());
  Completion done;
  while (true) {
    auto r = Receive();
    if (!r) {
      if (name == "LOGOUT" && bye_) {
        // The server said BYE and closed without the tagged OK: that is
        // the logout done.
        state_ = State::kLogout;
        broken_ = kvr::Error{"connection is logged out", ErrorKind::kConnection};
        done.tag = tag;
        return done;
      }
      return std::unexpected(r.error());
    }
    if (r->type == Response::Type::kContinuation) {
      // A continuation request that arrives when no chunk is left is ignored.
      if (next_chunk < w.chunks.size()) {
        if (auto s = SendChunk(w.chunks[next_chunk++]); !s) return std::unexpected(s.error());
      }
      continue;
    }
    Observe(*r);
    if (r->type == Response::Type::kUntagged) {
      // Untagged responses with other labels have done their work in Observe and are dropped. With
      // a handler the matching ones go there and `data` stays empty; without one they are
      // collected.
      if (entry->labels.count(r->label)) {
        if (handler) {
          Deliver(handler, *r, cmd.name);
        } else {
          done.data.push_back(std::move(*r));
        }
      }
      continue;
    }
    if (r->tag != tag) {
      // A begun command's completion is kept for its Await; any other
      // is a stray completion of no running command.
      Settle(*r);
      continue;
    }
    if (r->label == "OK") {
      done.tag = tag;
      done.code = r->code;
      done.code_args = r->code_args;
      done.text = r->text;
      if (name == "LOGIN" || name == "AUTHENTICATE") state_ = State::kAuthenticated;
      if (is_select) {
        // EXAMINE opens a folder read-only by definition, even if the server leaves out the
        // READ-ONLY code.
        filling.read_only = r->code == "READ-ONLY" || name == "EXAMINE";
        selected_ = std::move(filling);
        state_ = State::kSelected;
      }
      if (name == "CLOSE" || name == "UNSELECT") {
        selected_.reset();
        state_ = State::kAuthenticated;
      }
      if (name == "LOGOUT") {
        state_ = State::kLogout;
        transport_->Close();
        broken_ = kvr::Error{"connection is logged out", ErrorKind::kConnection};
      }
      return done;
    }
    // The label stands in for a missing text, so the error message is not empty. After a failed
    // SELECT no folder is selected, because the old one was dropped before sending.
    std::string text = r->text.empty() ? r->label : r->text;
    if (name == "LOGOUT") {
      state_ = State::kLogout;
      transport_->Close();
      broken_ = kvr::Error{"connection is logged out", ErrorKind::kConnection};
    }
    return kvr::Fail(text, r->label == "NO" ? ErrorKind::kNo : ErrorKind::kBad);
  }
}

namespace {

// Commands whose completion changes the connection's state: they are only
// run one at a time.
bool ChangesState(std::string_view name) {
  // The comparison is case-sensitive, so the caller passes the name in upper case.
  for (std::string_view n :
       {"LOGIN", "AUTHENTICATE", "SELECT", "EXAMINE", "CLOSE", "UNSELECT", "LOGOUT", "STARTTLS"}) {
    if (name == n) return true;
  }
  return false;
}

}  // namespace

void Client::Deliver(const ResponseHandler& handler, Response& r, const std::string& command) {
  try {
    handler(r);
  } catch (...) {
    // The caller gave up in the middle of the command; the rest of its
    // responses would arrive out of step with anything sent next.
    (void)Fault(kvr::Error{"command " + command + " was abandoned", ErrorKind::kConnection});
    throw;
  }
}

// Writes a command without waiting for its reply and returns its tag. The tag is worked out first
// and the counter raised later, so a refused command uses up no number.
Result<std::string> Client::SendAhead(const Command& cmd, const std::string& what, bool redact_args) {
  const std::string tag = "A" + std::to_string(tag_counter_ + 1);
  std::string trace_head;
  Writer w = Encode(cmd, tag, HasCapability("LITERAL+"), &trace_head);
  // More than one chunk means that the server would have to answer in the middle. An APPEND
  // without LITERAL+, for instance, splits between {5} and the five bytes.
  if (w.chunks.size() > 1) {
    return kvr::Fail(what + " needs a continuation (no LITERAL+): it cannot be pipelined",
                     ErrorKind::kRefused);
  }
  ++tag_counter_;
  if (trace_) trace_("C: " + (redact_args ? trace_head + " ***" : w.trace));
  // The bytes may stay in `held_`; Receive flushes them before it waits for data.
  if (auto sent = SendChunk(w.chunks.front(), true); !sent) return std::unexpected(sent.error());
  in_flight_.emplace(tag, common::Upper(cmd.name));
  return tag;
}

Result<std::string> Client::Begin(const Command& cmd) {
  if (auto admitted = Admit(cmd); !admitted) return std::unexpected(admitted.error());
  if (ChangesState(common::Upper(cmd.name)))
    return kvr::Fail("command " + cmd.name + " cannot be pipelined", ErrorKind::kRefused);
  return SendAhead(cmd, "command " + cmd.name, false);
}

// Records the completion of a begun command under its tag for a later Await. Returns false if the
// tag belongs to no command in flight.
bool Client::Settle(const Response& r) {
  auto it = in_flight_.find(r.tag);
  if (it == in_flight_.end()) return false;
  in_flight_.erase(it);
  if (!login_tag_.empty() && r.tag == login_tag_) {
    login_tag_.clear();
    // Replaces the success that SendLoginAhead assumed with the server's actual answer.
    state_ = r.label == "OK" ? State::kAuthenticated : State::kNotAuthenticated;
  }
  if (!select_tag_.empty() && r.tag == select_tag_) {
    select_tag_.clear();
    // `filling_` points into `selecting_`, so it is cleared before that record is moved away and
    // reset.
    filling_ = nullptr;
    if (r.label == "OK") {
      selecting_->read_only = r.code == "READ-ONLY";
      selected_ = std::move(selecting_);
      state_ = State::kSelected;
    } else {
      state_ = State::kAuthenticated;
    }
    // Moving from an optional leaves it engaged with an emptied value, so it has to be reset
    // explicitly.
    selecting_.reset();
  }
  if (r.label == "OK") {
    Completion done;
    done.tag = r.tag;
    done.code = r.code;
    done.code_args = r.code_args;
    done.text = r.text;
    finished_.emplace(r.tag, std::move(done));
  } else {
    finished_.emplace(r.tag, kvr::Fail(r.text.empty() ? r.label : r.text,
                                       r.label == "NO" ? ErrorKind::kNo : ErrorKind::kBad));
  }
  return true;
}

Result<Completion> Client::Await(const std::string& tag) { return Await(tag, ResponseHandler()); }

// Waits for one begun command while settling others that complete first, so tags may be awaited in
// an order of the caller's choosing. Each result can be fetched once. Without a handler, untagged
// responses take effect through Observe alone.
Result<Completion> Client::Await(const std::string& tag, const ResponseHandler& handler) {
  const CommandSpec* entry = nullptr;
  std::string name;
  // The command's labels are needed just to choose what the handler gets. A command that has
  // already finished is no longer in flight, and its untagged responses are gone by then.
  if (auto it = in_flight_.find(tag); handler && it != in_flight_.end()) {
    name = it->second;
    entry = Lookup(name);
  }
  while (true) {
    // Tested before reading, since the command may have completed while another one was awaited.
    if (auto it = finished_.find(tag); it != finished_.end()) {
      Result<Completion> done = std::move(it->second);
      finished_.erase(it);
      return done;
    }
    // Without this test an unknown or already collected tag would wait for a completion that does
    // not come.
    if (!in_flight_.count(tag)) return kvr::Fail("no command " + tag + " is running", ErrorKind::kRefused);
    auto r = Receive();
    if (!r) return std::unexpected(r.error());
    // Begun commands consist of a single chunk, so there is nothing left to send in answer to a
    // continuation request.
    if (r->type == Response::Type::kContinuation) {
      auto f = Fault(
          kvr::Error{"unexpected continuation request while commands are pipelined", ErrorKind::kProtocol});
      return std::unexpected(f.error());
    }
    Observe(*r);
    if (r->type == Response::Type::kTagged) {
      Settle(*r);
    } else if (entry != nullptr && r->type == Response::Type::kUntagged && entry->labels.count(r->label)) {
      // The match is by label alone. With two FETCH commands in flight, the handler of the awaited
      // one also receives responses that belong to the other.
      Deliver(handler, *r, name);
    }
  }
}

// Begins a LOGIN without waiting. The state is checked first, so a misplaced login is reported as
// refused rather than as disabled by the server.
Result<std::string> Client::BeginLogin(std::string_view user, std::string_view password) {
  const Command cmd{"LOGIN", {Arg::String(std::string(user)), Arg::String(std::string(password))}};
  if (auto admitted = Admit(cmd); !admitted) return std::unexpected(admitted.error());
  if (HasCapability("LOGINDISABLED")) {
    return kvr::Fail("LOGIN is disabled by the server (LOGINDISABLED)", ErrorKind::kLoginDisabled);
  }
  return SendLoginAhead(cmd, "LOGIN");
}

// Sends a login and assumes that it will succeed, so that commands needing an authenticated state
// can be begun right behind it. Settle or AwaitLogin puts the state right if it fails. The
// capability flag is cleared first, so that it tells what arrived since.
Result<std::string> Client::SendLoginAhead(const Command& cmd, const std::string& what) {
  caps_changed_ = false;
  auto tag = SendAhead(cmd, what, true);
  if (!tag) return tag;
  login_tag_ = *tag;
  state_ = State::kAuthenticated;
  return tag;
}

namespace {

// Why the admin login cannot be tried on a server without AUTH=PLAIN.
kvr::Error NoPlainLogin() {
  return kvr::Error{"the server offers no AUTH=PLAIN, which the admin login needs", ErrorKind::kNotSupported};
}

// The AUTHENTICATE PLAIN command of `admin` acting for `user`: the response
// (authzid NUL authcid NUL password, base64) in the command with SASL-IR,
// else after the server's continuation.
Command PlainCommand(std::string_view user, std::string_view admin, std::string_view password,
                     bool initial_response) {
  std::string message;
  message.reserve(user.size() + admin.size() + password.size() + 2);
  message.append(user).append(1, '\0').append(admin).append(1, '\0').append(password);
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a NUL.
  // For bob, root and pw the message has 3 + 1 + 4 + 1 + 2 = 11 bytes, which gives 4 * 4 + 1 = 17;
  // the resize below then drops the NUL.
  std::string encoded(4 * ((message.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(message.data()),
                                static_cast<int>(message.size()));
  // Overwrites the plain text before its memory is released. OPENSSL_cleanse is used because an
  // optimiser may remove an ordinary overwrite of memory that is not read again.
  OPENSSL_cleanse(message.data(), message.size());
  encoded.resize(static_cast<std::size_t>(n));
  return Command{"AUTHENTICATE",
                 {Arg::Atom("PLAIN"),
                  initial_response ? Arg::Atom(std::move(encoded)) : Arg::Response(std::move(encoded))}};
}

}  // namespace

Result<Completion> Client::AuthenticatePlain(std::string_view user, std::string_view admin,
                                             std::string_view password) {
  // Tested before the message is built, so the password is not encoded for a server that cannot
  // use it.
  if (!HasCapability("AUTH=PLAIN")) return std::unexpected(NoPlainLogin());
  return RunLogin(PlainCommand(user, admin, password, HasCapability("SASL-IR")));
}

Result<std::string> Client::BeginAuthenticatePlain(std::string_view user, std::string_view admin,
                                                   std::string_view password) {
  // Without SASL-IR the response takes a second chunk, and SendAhead then refuses the command.
  // AuthenticatePlain handles that case by waiting for the continuation.
  const Command cmd = PlainCommand(user, admin, password, HasCapability("SASL-IR"));
  if (auto admitted = Admit(cmd); !admitted) return std::unexpected(admitted.error());
  if (!HasCapability("AUTH=PLAIN")) return std::unexpected(NoPlainLogin());
  return SendLoginAhead(cmd, "AUTHENTICATE");
}

// Collects the result of a begun login and makes sure that the capabilities are those of the
// logged-in session.
Result<Completion> Client::AwaitLogin(const std::string& tag) {
  auto done = Await(tag);
  if (!done) {
    // The tag is still set when no completion arrived, for instance after a broken connection. The
    // assumed login is then taken back, unless the connection has been logged out since.
    if (login_tag_ == tag) {
      login_tag_.clear();
      if (state_ != State::kLogout) state_ = State::kNotAuthenticated;
    }
    return done;
  }
  // Servers may offer more after a login. If none were sent along with it, they are asked for now,
  // and a failure of that query is returned as the login's result.
  if (!caps_changed_) {
    if (auto c = Capability(); !c) return std::unexpected(c.error());
  }
  return done;
}

Result<Completion> Client::Capability() { return Execute(Command{"CAPABILITY", {}}); }
Result<Completion> Client::Noop() { return Execute(Command{"NOOP", {}}); }

Result<Completion> Client::Login(std::string_view user, std::string_view password) {
  const CommandSpec* entry = Lookup("LOGIN");
  // The disabled case is reported just when LOGIN would be allowed in the current state. Otherwise
  // Run gives the more fitting refusal.
  if (entry && entry->states.count(state_) && HasCapability("LOGINDISABLED")) {
    return kvr::Fail("LOGIN is disabled by the server (LOGINDISABLED)", ErrorKind::kLoginDisabled);
  }
  return RunLogin(Command{"LOGIN", {Arg::String(std::string(user)), Arg::String(std::string(password))}});
}

// Runs a login with its arguments left out of the trace, then refreshes the capabilities unless
// the server sent them during the exchange.
Result<Completion> Client::RunLogin(const Command& cmd) {
  caps_changed_ = false;
  auto done = Run(cmd, {}, true);
  if (!done) return done;
  if (!caps_changed_) {
    if (auto c = Capability(); !c) return std::unexpected(c.error());
  }
  return done;
}

Result<Completion> Client::Logout() {
  if (state_ == State::kLogout) return kvr::Fail("connection is logged out", ErrorKind::kRefused);
  return Execute(Command{"LOGOUT", {}});
}

// Sends LOGOUT and closes at once, without reading the server's BYE. The client ends up logged out
// whether or not the write worked; the result tells just whether the command went out.
Result<void> Client::LogoutWithoutWaiting() {
  if (state_ == State::kLogout) return kvr::Fail("connection is logged out", ErrorKind::kRefused);
  Result<void> sent = Fail("connection is broken", ErrorKind::kConnection);
  if (!broken_) {
    const Command cmd{"LOGOUT", {}};
    const std::string tag = "A" + std::to_string(++tag_counter_);
    Writer w = Encode(cmd, tag, false);
    if (trace_) trace_("C: " + w.trace);
    // Commands still held from earlier Begin calls are written ahead of the LOGOUT.
    sent = SendChunk(w.chunks.front());
  }
  state_ = State::kLogout;
  transport_->Close();
  broken_ = kvr::Error{"connection is logged out", ErrorKind::kConnection};
  return sent;
}

namespace {

// Shared by the waiting and the begun form, so that both refuse in the same way, before sending,
// on a server that does not announce ID.
Result<Command> IdCommand(const Client& client, const Arg& parameters) {
  if (!client.HasCapability("ID"))
    return kvr::Fail("command ID is not available on this server", ErrorKind::kNotSupported);
  return Command{"ID", {parameters}};
}

}  // namespace

Result<Completion> Client::Id(const Arg& parameters) {
  auto cmd = IdCommand(*this, parameters);
  if (!cmd) return std::unexpected(cmd.error());
  return Execute(*cmd);
}

Result<std::string> Client::BeginId(const Arg& parameters) {
  auto cmd = IdCommand(*this, parameters);
  if (!cmd) return std::unexpected(cmd.error());
  return Begin(*cmd);
}

// The completion's `data` holds the LIST responses, which ParseList turns into entries.
Result<Completion> Client::List(std::string_view reference, std::string_view pattern) {
  return Execute(Command{"LIST", {Arg::Mailbox(std::string(reference)), Arg::Mailbox(std::string(pattern))}});
}

Command CreateCommand(std::string_view mailbox) {
  return Command{"CREATE", {Arg::Mailbox(std::string(mailbox))}};
}

Result<Completion> Client::Create(std::string_view mailbox) { return Execute(CreateCommand(mailbox)); }

// Begins a SELECT without waiting and sets the state to selected at once, so that fetches can be
// begun right behind it. Settle corrects the state when the completion arrives.
Result<std::string> Client::BeginSelect(std::string_view mailbox) {
  const Command cmd{"SELECT", {Arg::Mailbox(std::string(mailbox))}};
  if (auto admitted = Admit(cmd); !admitted) return std::unexpected(admitted.error());
  if (!select_tag_.empty()) return kvr::Fail("a SELECT is still outstanding", ErrorKind::kRefused);
  auto tag = SendAhead(cmd, "SELECT", false);
  // A command that was refused has not reached the server, so returning here keeps the currently
  // selected folder.
  if (!tag) return tag;
  // A new SELECT closes the previous mailbox whatever its outcome.
  selected_.reset();
  select_tag_ = *tag;
  selecting_.emplace();
  selecting_->name = std::string(mailbox);
  // Points into `selecting_`, which must stay in place until Settle has cleared this pointer.
  filling_ = &*selecting_;
  state_ = State::kSelected;
  return tag;
}

Result<MailboxStatus> Client::AwaitSelect(const std::string& tag) {
  auto done = Await(tag);
  if (!done) return std::unexpected(done.error());
  // The tag may belong to a command that was no SELECT, with no folder open. Returns a copy of the
  // folder record below, which later responses do not change.
  if (!selected_) return kvr::Fail("no command " + tag + " selected a folder", ErrorKind::kRefused);
  return *selected_;
}

Result<MailboxStatus> Client::SelectLike(std::string_view command, std::string_view mailbox) {
  auto done = Execute(Command{std::string(command), {Arg::Mailbox(std::string(mailbox))}});
  if (!done) return std::unexpected(done.error());
  // Run has stored the record by the time it reports OK for SELECT or EXAMINE, but without the
  // name, which is added here.
  selected_->name = std::string(mailbox);
  return *selected_;
}

Result<MailboxStatus> Client::Select(std::string_view mailbox) { return SelectLike("SELECT", mailbox); }
Result<MailboxStatus> Client::Examine(std::string_view mailbox) { return SelectLike("EXAMINE", mailbox); }

// Set and items go out as atoms, unquoted and unchecked: 1:5 and UID FLAGS give FETCH 1:5 (UID
// FLAGS). The caller has to supply valid IMAP syntax.
Command FetchCommand(std::string_view set, std::string_view items) {
  return Command{"FETCH", {Arg::Atom(std::string(set)), Arg::Atom("(" + std::string(items) + ")")}};
}

Command UidFetchCommand(std::string_view set, std::string_view items) {
  Command cmd = FetchCommand(set, items);
  // The two words form one name, both on the wire and as the key in the command table.
  cmd.name = "UID FETCH";
  return cmd;
}

Result<Completion> Client::Fetch(std::string_view set, std::string_view items,
                                 const ResponseHandler& handler) {
  return Execute(FetchCommand(set, items), handler);
}

Result<Completion> Client::UidFetch(std::string_view set, std::string_view items,
                                    const ResponseHandler& handler) {
  return Execute(UidFetchCommand(set, items), handler);
}

Result<std::vector<std::uint32_t>> Client::UidSearch(std::string_view charset,
                                                     const std::vector<Arg>& criteria) {
  Command cmd{"UID SEARCH", {}};
  if (!charset.empty()) {
    cmd.args.push_back(Arg::Atom("CHARSET"));
    cmd.args.push_back(Arg::Atom(std::string(charset)));
  }
  cmd.args.insert(cmd.args.end(), criteria.begin(), criteria.end());
  auto done = Execute(cmd);
  if (!done) return std::unexpected(done.error());
  std::vector<std::uint32_t> out;
  // A server may leave out the SEARCH response when nothing matches, which counts as an empty
  // result.
  if (done->data.empty()) return out;
  for (const Value& v : done->data.front().fields) {
    // UIDs have 32 bits. A larger value is an error here and is not clamped as the folder counts
    // are, because a clamped UID would name a different message.
    if (!v.IsNumber() || v.number > std::numeric_limits<std::uint32_t>::max()) {
      return kvr::Fail("SEARCH reply holds a value that is not a UID: " + v.ToWire(40), ErrorKind::kProtocol);
    }
    out.push_back(static_cast<std::uint32_t>(v.number));
  }
  return out;
}

// Names UTF-8 as the charset because the value may hold non-ASCII text, which the quoting rule
// then sends as a literal.
Result<std::vector<std::uint32_t>> Client::UidSearchHeader(std::string_view name, std::string_view value) {
  return UidSearch("UTF-8",
                   {Arg::Atom("HEADER"), Arg::String(std::string(name)), Arg::String(std::string(value))});
}

// Adding one flag to message 5 gives UID STORE 5 +FLAGS (\Seen). An empty flag list is still sent,
// as ().
Result<Completion> Client::UidStore(std::string_view set, std::string_view item,
                                    const std::vector<std::string>& flags) {
  std::vector<Arg> list;
  for (const auto& f : flags) list.push_back(Arg::Atom(f));
  return Execute(Command{
      "UID STORE", {Arg::Atom(std::string(set)), Arg::Atom(std::string(item)), Arg::List(std::move(list))}});
}

Result<Completion> Client::Expunge() { return Execute(Command{"EXPUNGE", {}}); }

Result<Completion> Client::UidExpunge(std::string_view set) {
  // The command table knows states but no capabilities, so the extension is checked here.
  if (!HasCapability("UIDPLUS")) return kvr::Fail("UID EXPUNGE needs UIDPLUS", ErrorKind::kNotSupported);
  return Execute(Command{"UID EXPUNGE", {Arg::Atom(std::string(set))}});
}

Result<Completion> Client::Append(std::string_view mailbox, const std::vector<std::string>& flags,
                                  const std::optional<InternalDate>& date, std::string_view message) {
  // The message is not copied: the lambda holds a view of the caller's bytes. That is enough
  // because Append returns after the command has ended.
  const LiteralSource source{message.size(), [message](const auto& sink) { sink(message); }};
  return Append(mailbox, flags, date, source);
}

// Puts the parts in the order the IMAP grammar demands: folder, flags, date, message. Empty flags
// and a missing date are left out altogether. The literal comes last, so without LITERAL+ the
// command has two chunks, the second holding the message and the final line break.
Command AppendCommand(std::string_view mailbox, const std::vector<std::string>& flags,
                      const std::optional<InternalDate>& date, const LiteralSource& message) {
  Command cmd{"APPEND", {Arg::Mailbox(std::string(mailbox))}};
  if (!flags.empty()) {
    std::vector<Arg> list;
    for (const auto& f : flags) list.push_back(Arg::Atom(f));
    cmd.args.push_back(Arg::List(std::move(list)));
  }
  if (date) cmd.args.push_back(Arg::String(FormatInternalDate(*date)));
  cmd.args.push_back(Arg::Literal(message));
  return cmd;
}

Result<Completion> Client::Append(std::string_view mailbox, const std::vector<std::string>& flags,
                                  const std::optional<InternalDate>& date, const LiteralSource& message) {
  return Execute(AppendCommand(mailbox, flags, date, message));
}

}  // namespace kvr::imap
