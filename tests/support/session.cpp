/*
 * Runs the command loop of one connection and answers the commands that concern the connection and
 * the login. Each command is read with its literals, split into values, recorded, offered to the
 * injected faults and only then dispatched by name. Responses are queued by Send and Done, and go
 * out at the next Flush. The flags authed_ and tls_ decide which commands are accepted and which
 * capabilities are listed, while selected_ opens the message commands. State shared with other
 * connections is touched under the server's own mutexes.
 */
#include "support/session.h"

#include <openssl/evp.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "support/ascii.h"
#include "support/wire.h"

namespace kvr::testserver {
namespace {

using imap::Kind;
using imap::Value;

// Commands that need a login. Before it they are answered as not allowed yet, other names as
// unknown. UID EXPUNGE is missing here because it depends on the uidplus option, which Dispatch
// checks itself.
bool IsKnown(const std::string& name) {
  static const std::set<std::string> kKnown = {
      "LIST",  "CREATE",    "SELECT", "EXAMINE",    "APPEND", "ZYKSTART",  "ZYKLIST", "ZYKSETTYPE",
      "FETCH", "UID FETCH", "SEARCH", "UID SEARCH", "STORE",  "UID STORE", "EXPUNGE", "CLOSE"};
  return kKnown.count(name) > 0;
}

}  // namespace

void Session::Run() {
  // With implicit TLS the handshake comes before the greeting; when it fails, the client gets no
  // greeting at all.
  if (implicit_tls_ && !StartTls()) return;
  if (s_.opt.greeting_delay.count() > 0) {
    std::unique_lock lock(s_.mu);
    // Waiting on stop_cv rather than sleeping lets Stop end the delay early. The wait gives up the
    // mutex meanwhile, so other connections go on.
    if (s_.stop_cv.wait_for(lock, s_.opt.greeting_delay, [&] { return s_.stopping; })) return;
  }
  std::string greeting = "* OK ";
  if (s_.opt.greeting_capability) greeting += "[CAPABILITY " + Caps() + "] ";
  Send(greeting + "kvr test server ready.\r\n");
  Flush();
  while (!closed_) {
    std::string wire, trace;
    if (!ReadCommand(wire, trace)) break;
    Handle(wire, trace);
    Flush();
  }
}

void Session::Handle(const std::string& wire, std::string trace) {
  auto values = imap::ParseValues(wire, imap::ReaderLimits{kMaxLine, kMaxLiteral, 32});
  if (!values || values->size() < 2 || !IsTextValue((*values)[0]) || !IsTextValue((*values)[1])) {
    s_.Record(Mark('C') + trace + "\n");
    // A tag that could not be read is replaced by "*", which makes the BAD an untagged response.
    std::string tag = values && !values->empty() && IsTextValue((*values)[0]) ? (*values)[0].text : "*";
    Done(tag, "BAD",
         "Error in IMAP command: " + (values ? std::string("too few arguments") : values.error().message));
    return;
  }
  std::vector<Value>& v = *values;
  const std::string tag = v[0].text;
  std::string name = Upper(v[1].text);
  std::size_t argi = 2;
  // UID and the word after it become one name: "a1 uid fetch 1:5" is handled as "UID FETCH" with
  // its arguments from v[3] on, while "a1 noop" has its arguments from v[2] on.
  if (name == "UID" && v.size() > 2 && v[2].IsText()) {
    name += ' ';
    name += Upper(v[2].text);
    argi = 3;
  }
  std::vector<Value> args(v.begin() + static_cast<long>(argi), v.end());
  if (name == "LOGIN") {
    // The password never enters the transcript; a literal user name is
    // shown by its announcement as sent ({n} or {n+}).
    std::string user_wire = args.empty() ? "" : args[0].ToWire(64);
    if (!args.empty() && args[0].kind == Kind::kLiteral) {
      // The first line stops at the first literal, so its last brace opens the announcement: "a1
      // LOGIN {5+}" leaves "{5+}".
      user_wire = first_line_.substr(first_line_.rfind('{'));
    }
    trace = tag + " LOGIN " + user_wire + " ***";
  }
  if (name == "AUTHENTICATE") {
    // Nor does the SASL response.
    trace = tag + " AUTHENTICATE" + (args.empty() ? "" : " " + args[0].ToWire(64)) +
            (args.size() > 1 ? " ***" : "");
  }
  // Recorded after the rewriting above, so the credentials are masked, and before the faults, so a
  // command that a fault answers is in the transcript too.
  s_.Record(Mark('C') + trace + "\n");
  // The trace holds no literal bytes, so an appended message is recorded separately with its size.
  if (name == "APPEND" && !args.empty() && args.back().kind == Kind::kLiteral) {
    s_.Record(Mark('C') + "appended message, " + std::to_string(args.back().text.size()) + " bytes:\n" +
              args.back().text + "\n" + Mark('C') + "end of message\n");
  }

  // Faults come before the login check in Dispatch, so they can hit a command in any state.
  if (InjectFault(tag, name, wire)) return;
  Dispatch(tag, name, args);
}

// The order of the tests is the access rule: first what works without a login, then the authed_
// gate, then what needs a login only, and last what needs a selected mailbox. A new command has to
// go into the group whose state it requires.
void Session::Dispatch(const std::string& tag, const std::string& name, std::vector<Value>& args) {
  if (name == "CAPABILITY") {
    Send("* CAPABILITY " + Caps() + "\r\n");
    return Done(tag, "OK", "Capability completed.");
  }
  if (name == "NOOP") return Done(tag, "OK", "NOOP completed.");
  if (name == "LOGOUT") {
    Send("* BYE Logging out\r\n");
    Done(tag, "OK", "Logout completed.");
    // The BYE and the completion are only queued so far and have to leave before the connection is
    // dropped.
    Flush();
    Drop();
    return;
  }
  if (name == "ID" && HasCap("ID")) {
    std::string reply = s_.opt.id_reply.empty() ? DefaultId() : s_.opt.id_reply;
    if (reply != "-") Send("* ID " + reply + "\r\n");
    return Done(tag, "OK", "ID completed.");
  }
  if (name == "STARTTLS") {
    if (!HasCap("STARTTLS") || tls_) return Done(tag, "BAD", "TLS not available.");
    Done(tag, "OK", "Begin TLS negotiation now.");
    // The client starts its handshake on this OK, so it must go out unencrypted before StartTls.
    Flush();
    // Input already buffered behind STARTTLS arrived in plain text. The connection ends here, so
    // those bytes are not taken for commands sent under TLS.
    if (pos_ != in_.size()) {
      closed_ = true;
      return;
    }
    if (!StartTls()) closed_ = true;
    return;
  }
  if (name == "LOGIN") return Login(tag, args);
  if (name == "AUTHENTICATE") return Authenticate(tag, args);
  if (!authed_) {
    if (IsKnown(name) || (name == "UID EXPUNGE" && s_.opt.uidplus)) {
      return Done(tag, "BAD", "Command not allowed before login.");
    }
    return Done(tag, "BAD", "Error in IMAP command " + name + ": Unknown command.");
  }
  if (name == "LIST") return List(tag, args);
  if (name == "CREATE") return Create(tag, args);
  if (name == "SELECT" || name == "EXAMINE") return Select(tag, name, args);
  if (name == "APPEND") return Append(tag, args);
  if (DialectCommand(tag, name, args)) return;
  bool uid = name.starts_with("UID ");
  std::string base = uid ? name.substr(4) : name;
  // EXPUNGE and CLOSE are compared by their full names below, so "UID CLOSE" ends as an unknown
  // command, as does UID EXPUNGE without uidplus.
  bool uid_expunge = name == "UID EXPUNGE" && s_.opt.uidplus;
  if (base == "FETCH" || base == "SEARCH" || base == "STORE" || name == "EXPUNGE" || uid_expunge ||
      name == "CLOSE") {
    if (selected_.empty()) return Done(tag, "BAD", "No mailbox selected.");
    if (base == "FETCH") return Fetch(tag, uid, args);
    if (base == "SEARCH") return Search(tag, uid, args);
    if (base == "STORE") return Store(tag, uid, args);
    if (name == "EXPUNGE") return Expunge(tag, true);
    if (uid_expunge) return UidExpunge(tag, args);
    Expunge(tag, false);
    // Cleared after Expunge, which works on the selected folder.
    selected_.clear();
    return Done(tag, "OK", "Close completed.");
  }
  return Done(tag, "BAD", "Error in IMAP command " + name + ": Unknown command.");
}

// Worked out anew on each call because it follows the connection's state. A configured list
// replaces the built-in one, and the last loop drops what no longer holds. With a certificate,
// "IMAP4rev1 STARTTLS LOGINDISABLED" is listed in full on a plain connection, but as "IMAP4rev1"
// alone once TLS is up.
std::vector<std::string> Session::CapList() const {
  std::vector<std::string> caps = s_.opt.capabilities;
  bool can_tls = s_.ssl_ctx != nullptr && !tls_;
  if (caps.empty()) {
    caps = {"IMAP4rev1", "LITERAL+", "ID"};
    if (s_.opt.uidplus) caps.push_back("UIDPLUS");
    if (!s_.opt.admins.empty()) caps.push_back("AUTH=PLAIN");
    if (s_.opt.sasl_ir) caps.push_back("SASL-IR");
    if (can_tls) caps.push_back("STARTTLS");
  } else if (s_.opt.uidplus && std::none_of(caps.begin(), caps.end(),
                                            [](const std::string& c) { return Upper(c) == "UIDPLUS"; })) {
    caps.push_back("UIDPLUS");
  }
  std::vector<std::string> out;
  for (const auto& c : caps) {
    std::string u = Upper(c);
    if (u == "STARTTLS" && (!can_tls || authed_)) continue;
    if (u == "LOGINDISABLED" && (tls_ || authed_)) continue;
    out.push_back(c);
  }
  return out;
}

std::string Session::Caps() const {
  std::string s;
  for (const auto& c : CapList()) s += (s.empty() ? "" : " ") + c;
  return s;
}

// Commands ask the same list that clients are shown, so an unlisted mechanism is refused as well.
// Case does not matter.
bool Session::HasCap(std::string_view cap) const {
  for (const auto& c : CapList()) {
    if (Upper(c) == Upper(cap)) return true;
  }
  return false;
}

void Session::Login(const std::string& tag, std::vector<Value>& args) {
  if (authed_) return Done(tag, "BAD", "Already logged in.");
  if (args.size() != 2 || !IsTextValue(args[0]) || !IsTextValue(args[1])) {
    return Done(tag, "BAD", "Error in IMAP command LOGIN: Invalid arguments.");
  }
  // CapList drops this entry under TLS, so the same LOGIN is accepted after STARTTLS.
  if (HasCap("LOGINDISABLED"))
    return Done(tag, "NO", "[PRIVACYREQUIRED] Plaintext authentication disallowed.");
  auto it = s_.opt.users.find(args[0].text);
  if (it == s_.opt.users.end() || it->second != args[1].text) {
    return Done(tag, "NO", "[AUTHENTICATIONFAILED] Authentication failed.");
  }
  LoggedIn(tag, args[0].text);
}

void Session::LoggedIn(const std::string& tag, const std::string& user) {
  // Set before Caps() is called below, so the OK lists the capabilities that hold after login.
  authed_ = true;
  user_ = user;
  {
    std::lock_guard lock(s_.mu);
    s_.store.AccountFor(user_);
  }
  Done(tag, "OK", (s_.opt.login_capability ? "[CAPABILITY " + Caps() + "] " : std::string()) + "Logged in");
}

void Session::Authenticate(const std::string& tag, std::vector<Value>& args) {
  if (authed_) return Done(tag, "BAD", "Already logged in.");
  if (args.empty() || !IsTextValue(args[0]) || args.size() > 2 || (args.size() == 2 && !IsTextValue(args[1])))
    return Done(tag, "BAD", "Error in IMAP command AUTHENTICATE: Invalid arguments.");
  if (Upper(args[0].text) != "PLAIN" || !HasCap("AUTH=PLAIN"))
    return Done(tag, "NO", "Unsupported authentication mechanism.");
  std::string response;
  if (args.size() == 2) {
    if (!HasCap("SASL-IR")) return Done(tag, "BAD", "Initial response not allowed (no SASL-IR).");
    response = args[1].text;
  } else {
    Send("+ \r\n");
    // Without this flush the client would wait for the "+" while ReadLine waits for the client.
    Flush();
    if (!ReadLine(response)) {
      closed_ = true;
      return;
    }
    if (response == "*") return Done(tag, "BAD", "Authentication aborted by client.");
  }
  // authzid NUL authcid NUL password, base64.
  std::string decoded(response.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(response.data()),
                                static_cast<int>(response.size()));
  if (n < 0 || response.empty() || response.size() % 4 != 0)
    return Done(tag, "BAD", "Invalid base64 data in AUTHENTICATE response.");
  // EVP_DecodeBlock counts the padding as data.
  std::size_t size = static_cast<std::size_t>(n);
  if (response.ends_with("=="))
    size -= 2;
  else if (response.ends_with("="))
    size -= 1;
  decoded.resize(size);
  const std::size_t first = decoded.find('\0');
  const std::size_t second = first == std::string::npos ? first : decoded.find('\0', first + 1);
  if (second == std::string::npos) return Done(tag, "BAD", "Invalid PLAIN response.");
  const std::string authzid = decoded.substr(0, first);
  const std::string authcid = decoded.substr(first + 1, second - first - 1);
  const std::string password = decoded.substr(second + 1);
  // An administrator may name another user in authzid and then works as that user. An ordinary
  // user may only leave authzid empty or repeat the own name. A name that fails here is still
  // tried as an ordinary user below.
  auto admin = s_.opt.admins.find(authcid);
  if (admin != s_.opt.admins.end() && admin->second == password) {
    return LoggedIn(tag, authzid.empty() ? authcid : authzid);
  }
  auto user = s_.opt.users.find(authcid);
  if (user != s_.opt.users.end() && user->second == password && (authzid.empty() || authzid == authcid)) {
    return LoggedIn(tag, authcid);
  }
  Done(tag, "NO", "[AUTHENTICATIONFAILED] Authentication failed.");
}

}  // namespace kvr::testserver
