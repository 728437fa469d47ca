#include "support/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "imap/mutf7.h"
#include "imap/reader.h"

namespace kvr::testserver {
namespace {

using imap::Kind;
using imap::Value;

constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::size_t kMaxLiteral = 256u * 1024 * 1024;
constexpr std::uint32_t kUidValidityBase = 1700000000;

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Mailbox names go out in modified UTF-7 as quoted strings.
std::string WireName(const std::string& utf8) {
  auto enc = imap::EncodeMailbox(utf8);
  return Quote(enc ? *enc : utf8);
}

bool IsTextValue(const Value& v) { return v.IsText() || v.IsNumber(); }

// Unfolded, lower-cased header fields of one message, for SEARCH HEADER.
using HeaderIndex = std::vector<std::pair<std::string, std::string>>;

HeaderIndex IndexHeaders(const std::string& data) {
  HeaderIndex out;
  std::size_t i = 0;
  while (i < data.size()) {
    std::size_t eol = data.find('\n', i);
    std::size_t end = eol == std::string::npos ? data.size() : eol;
    std::string_view line(data.data() + i, end - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if ((line[0] == ' ' || line[0] == '\t') && !out.empty()) {
      out.back().second += Lower(line);
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string name = Lower(line.substr(0, colon));
      while (!name.empty() && name.back() == ' ') name.pop_back();
      out.emplace_back(name, Lower(line.substr(colon + 1)));
    }
    if (eol == std::string::npos) break;
    i = eol + 1;
  }
  return out;
}

std::size_t HeaderEnd(const std::string& data) {
  std::size_t p = data.find("\r\n\r\n");
  if (p != std::string::npos) return p + 4;
  p = data.find("\n\n");
  return p == std::string::npos ? data.size() : p + 2;
}

bool ValidDate(const std::string& d) {
  // dd-Mon-yyyy hh:mm:ss +zzzz, the day possibly blank-padded.
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string s = d;
  if (!s.empty() && s[0] == ' ') s = "0" + s.substr(1);
  if (s.size() != 26) return false;
  auto digits = [&](std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < from + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
  };
  bool month = false;
  for (const char* m : kMonths) month = month || s.compare(3, 3, m) == 0;
  return digits(0, 2) && s[2] == '-' && month && s[6] == '-' && digits(7, 4) && s[11] == ' ' &&
         digits(12, 2) && s[14] == ':' && digits(15, 2) && s[17] == ':' && digits(18, 2) &&
         s[20] == ' ' && (s[21] == '+' || s[21] == '-') && digits(22, 4);
}

// LIST pattern match: * matches anything, % anything but the delimiter.
bool Match(std::string_view pat, std::string_view name, char delim) {
  if (pat.empty()) return name.empty();
  if (pat[0] == '*' || pat[0] == '%') {
    for (std::size_t i = 0; i <= name.size(); ++i) {
      if (Match(pat.substr(1), name.substr(i), delim)) return true;
      if (i < name.size() && pat[0] == '%' && name[i] == delim) return false;
    }
    return false;
  }
  return !name.empty() && pat[0] == name[0] && Match(pat.substr(1), name.substr(1), delim);
}

}  // namespace

struct Msg {
  std::uint32_t uid = 0;
  std::shared_ptr<const std::string> data;
  std::set<std::string> flags;
  std::string idate;
  std::shared_ptr<const HeaderIndex> headers;  // built on first search

  const HeaderIndex& Headers() {
    if (!headers) headers = std::make_shared<HeaderIndex>(IndexHeaders(*data));
    return *headers;
  }
};

// A search index of one header field over a folder, aligned with its
// messages: the field's lower-cased values and a 256-bit mask of their byte
// pairs. A key can only occur in values whose mask covers the key's mask, so
// SEARCH HEADER tests few values even in large folders (the engine searches
// once per migrated item).
//
// Keys of the form "<word> ..." (the engine's "OUID-<uid> ") go through a
// second index: every word of a value that is followed by a space, stored
// reversed. The word of the key (no space, no line break) can only occur
// right before a space, that is at the end of such a word, so the values to
// test are those whose reversed words start with the reversed word of the
// key: one range of the ordered map.
struct FieldIndex {
  std::vector<std::array<std::uint64_t, 4>> masks;
  std::vector<std::string> values;  // all values of the field, '\n'-joined
  std::map<std::string, std::vector<std::size_t>, std::less<>> reversed_words;

  static std::array<std::uint64_t, 4> Mask(std::string_view s) {
    std::array<std::uint64_t, 4> m{};
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
      unsigned h = (static_cast<unsigned char>(s[i]) * 31u + static_cast<unsigned char>(s[i + 1])) & 255u;
      m[h >> 6] |= std::uint64_t{1} << (h & 63);
    }
    return m;
  }
  bool Covers(std::size_t k, const std::array<std::uint64_t, 4>& mask) const {
    const auto& m = masks[k];
    return (m[0] & mask[0]) == mask[0] && (m[1] & mask[1]) == mask[1] && (m[2] & mask[2]) == mask[2] &&
           (m[3] & mask[3]) == mask[3];
  }
  void Add(Msg& m, const std::string& field) {
    std::string joined;
    for (const auto& [name, value] : m.Headers()) {
      if (name == field) joined += value + "\n";
    }
    const std::size_t k = values.size();
    std::size_t start = 0;
    for (std::size_t i = 0; i < joined.size(); ++i) {
      if (joined[i] != ' ' && joined[i] != '\n') continue;
      if (joined[i] == ' ' && i > start) {
        std::string word(joined.rbegin() + static_cast<std::ptrdiff_t>(joined.size() - i),
                         joined.rend() - static_cast<std::ptrdiff_t>(start));
        std::vector<std::size_t>& at = reversed_words[std::move(word)];
        if (at.empty() || at.back() != k) at.push_back(k);
      }
      start = i + 1;
    }
    masks.push_back(Mask(joined));
    values.push_back(std::move(joined));
  }
  // Indexes (ascending) of the values that contain `needle`, a lower-cased
  // key without line breaks.
  std::vector<std::size_t> Find(const std::string& needle) const {
    std::vector<std::size_t> out;
    const std::size_t space = needle.find(' ');
    if (space != std::string::npos && space > 0) {
      const std::string key(needle.rbegin() + static_cast<std::ptrdiff_t>(needle.size() - space), needle.rend());
      for (auto it = reversed_words.lower_bound(key); it != reversed_words.end() && it->first.starts_with(key);
           ++it) {
        for (std::size_t k : it->second) {
          if (values[k].find(needle) != std::string::npos) out.push_back(k);
        }
      }
      std::sort(out.begin(), out.end());
      out.erase(std::unique(out.begin(), out.end()), out.end());
      return out;
    }
    const auto mask = Mask(needle);
    for (std::size_t k = 0; k < values.size(); ++k) {
      if (Covers(k, mask) && values[k].find(needle) != std::string::npos) out.push_back(k);
    }
    return out;
  }
};

struct Fold {
  FolderSpec def;
  std::uint32_t fuid = 0, fuserid = 0;
  std::uint32_t uidvalidity = 0, uidnext = 1;
  std::vector<Msg> msgs;
  // Built on the first search of a field; extended by appends and dropped
  // when messages are expunged.
  std::map<std::string, FieldIndex> field_index;

  FieldIndex& IndexOf(const std::string& field) {
    auto it = field_index.find(field);
    if (it != field_index.end()) return it->second;
    FieldIndex& idx = field_index[field];
    for (Msg& m : msgs) idx.Add(m, field);
    return idx;
  }
};

struct Account {
  std::vector<std::unique_ptr<Fold>> folders;
  Fold* Find(const std::string& name) {
    for (auto& f : folders) {
      if (f->def.name == name) return f.get();
    }
    return nullptr;
  }
};

struct Server::Impl {
  Options opt;
  SSL_CTX* ssl_ctx = nullptr;
  int listen_fd = -1, tls_listen_fd = -1;
  int wake[2] = {-1, -1};
  std::thread acceptor;

  mutable std::mutex mu;  // guards the mailboxes and session bookkeeping below
  std::condition_variable idle;     // signalled when active drops to 0
  std::condition_variable stop_cv;  // signalled when stopping is set
  std::map<std::string, Account> accounts;
  mutable std::mutex transcript_mu;  // guards the two transcript members
  std::string transcript;
  std::ofstream transcript_out;
  std::vector<int> fault_seen;
  std::set<int> session_fds;
  int active = 0;
  std::size_t connections = 0;
  std::uint32_t next_fuid = 100;
  bool stopping = false;

  ~Impl() {
    if (ssl_ctx) SSL_CTX_free(ssl_ctx);
  }

  // REQUIRES mu held.
  Account& AccountFor(const std::string& user) {
    auto it = accounts.find(user);
    if (it != accounts.end()) return it->second;
    Account& a = accounts[user];
    const MailboxSet& set = opt.mailboxes;
    bool inbox = false;
    for (const FolderSpec& fs : set.folders) {
      AddFolderLocked(a, fs);
      inbox = inbox || fs.name == "INBOX";
    }
    if (!inbox) AddFolderLocked(a, FolderSpec{"INBOX", {}, {}, {}, {}, {}, {}});
    for (const MessageSpec& m : set.messages) AppendLocked(a, m);
    return a;
  }

  Fold* AddFolderLocked(Account& a, const FolderSpec& fs) {
    if (Fold* existing = a.Find(fs.name)) return existing;
    auto f = std::make_unique<Fold>();
    f->def = fs;
    f->fuid = fs.fuid ? *fs.fuid : next_fuid++;
    f->fuserid = fs.fuserid ? *fs.fuserid : opt.fuserid;
    f->uidvalidity = kUidValidityBase + static_cast<std::uint32_t>(a.folders.size());
    a.folders.push_back(std::move(f));
    return a.folders.back().get();
  }

  Result<std::uint32_t> AppendLocked(Account& a, const MessageSpec& m) {
    Fold* f = a.Find(m.folder);
    if (!f) return kvr::Fail("no folder " + m.folder);
    Msg msg;
    msg.uid = f->uidnext++;
    msg.data = std::make_shared<const std::string>(m.data);
    msg.flags.insert(m.flags.begin(), m.flags.end());
    msg.idate = m.internal_date.empty() ? "01-Jan-2024 00:00:00 +0000" : m.internal_date;
    f->msgs.push_back(std::move(msg));
    for (auto& [field, idx] : f->field_index) idx.Add(f->msgs.back(), field);
    return f->msgs.back().uid;
  }

  void Record(const std::string& text) {
    std::lock_guard lock(transcript_mu);
    transcript += text;
    if (transcript_out.is_open()) {
      transcript_out << text;
      transcript_out.flush();
    }
  }

  void AcceptLoop();
};

namespace {

class Session {
 public:
  Session(Server::Impl& srv, int fd, int id, bool implicit_tls)
      : s_(srv), fd_(fd), id_(id), implicit_tls_(implicit_tls) {}
  ~Session() {
    if (ssl_) SSL_free(ssl_);
  }

  void Run() {
    if (implicit_tls_ && !StartTls()) return;
    if (s_.opt.greeting_delay.count() > 0) {
      std::unique_lock lock(s_.mu);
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

 private:
  // ---- I/O ---------------------------------------------------------------
  bool StartTls() {
    ssl_ = SSL_new(s_.ssl_ctx);
    if (!ssl_) return false;
    SSL_set_fd(ssl_, fd_);
    if (SSL_accept(ssl_) != 1) {
      ERR_clear_error();
      closed_ = true;
      return false;
    }
    tls_ = true;
    return true;
  }

  bool ReadMore() {
    if (closed_) return false;
    char buf[65536];
    long n;
    if (ssl_) {
      n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) ERR_clear_error();
    } else {
      do {
        n = recv(fd_, buf, sizeof buf, 0);
      } while (n < 0 && errno == EINTR);
    }
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  bool ReadLine(std::string& line) {
    while (true) {
      std::size_t nl = in_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::size_t end = nl;
        if (end > pos_ && in_[end - 1] == '\r') --end;
        line.assign(in_, pos_, end - pos_);
        pos_ = nl + 1;
        return true;
      }
      if (in_.size() - pos_ > kMaxLine) {
        Send("* BYE Command line too long\r\n");
        Flush();
        closed_ = true;
        return false;
      }
      Flush();
      if (!ReadMore()) return false;
    }
  }

  // Reads one command with its literals; `wire` holds it as sent (literal
  // bytes inline), `trace` the lines without literal bytes.
  bool ReadCommand(std::string& wire, std::string& trace) {
    if (pos_ > (1u << 20) || pos_ == in_.size()) {
      in_.erase(0, pos_);
      pos_ = 0;
    }
    first_line_.clear();
    while (true) {
      std::string line;
      if (!ReadLine(line)) return false;
      if (first_line_.empty()) first_line_ = line;
      wire += line;
      wire += "\r\n";
      trace += line;
      std::size_t n = 0;
      bool plus = false;
      if (!LiteralAtEnd(line, n, plus)) return true;
      if (n > kMaxLiteral) {
        Send("* BYE Literal too large\r\n");
        Flush();
        closed_ = true;
        return false;
      }
      if (wire.size() == line.size() + 2 && EarlyFault(line)) return false;
      if (!plus) {
        Send("+ Ready for literal data\r\n");
        Flush();
      }
      while (in_.size() - pos_ < n) {
        if (!ReadMore()) return false;
      }
      wire.append(in_, pos_, n);
      pos_ += n;
    }
  }

  static bool LiteralAtEnd(const std::string& line, std::size_t& n, bool& plus) {
    if (line.empty() || line.back() != '}') return false;
    std::size_t open = line.rfind('{');
    if (open == std::string::npos) return false;
    std::string inner = line.substr(open + 1, line.size() - open - 2);
    plus = !inner.empty() && inner.back() == '+';
    if (plus) inner.pop_back();
    if (inner.empty() || inner.size() > 12) return false;
    n = 0;
    for (char c : inner) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return true;
  }

  // Queues one complete response (ending in CRLF); honours drop_after and
  // an armed DROP or STALL fault.
  void Send(std::string_view response) {
    if (closed_) return;
    if (cut_ && sent_ >= cut_at_) {
      Cut(*cut_);
      return;
    }
    out_ += response;
    ++sent_;
    if (s_.opt.drop_after >= 0 && sent_ >= s_.opt.drop_after) {
      Flush();
      Drop();
    } else if (out_.size() > (1u << 20)) {
      Flush();
    }
  }

  void Flush() {
    std::string_view rest = out_;
    while (!rest.empty() && fd_ >= 0) {
      long n;
      if (ssl_) {
        n = SSL_write(ssl_, rest.data(), static_cast<int>(std::min<std::size_t>(rest.size(), 1 << 30)));
        if (n <= 0) ERR_clear_error();
      } else {
        do {
          n = send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
      }
      if (n <= 0) {
        closed_ = true;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    out_.clear();
  }

  void Drop() {
    closed_ = true;
    shutdown(fd_, SHUT_RDWR);
  }

  // Carries out a DROP or STALL fault: what is queued goes out, then the
  // connection is closed, or left unanswered and unread until the server
  // stops.
  void Cut(const std::string& how) {
    cut_.reset();
    Flush();
    if (how == "STALL") {
      std::unique_lock lock(s_.mu);
      s_.stop_cv.wait(lock, [&] { return s_.stopping; });
    }
    Drop();
  }

  // A DROP or STALL fault of APPEND acts on the command's first line,
  // before its literal is read. True when it did.
  bool EarlyFault(const std::string& line) {
    std::size_t sp = line.find(' ');
    if (sp == std::string::npos) return false;
    std::size_t end = line.find(' ', sp + 1);
    std::string name = Upper(line.substr(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1));
    if (name != "APPEND") return false;
    auto fault = MatchFault(name, line, true);
    if (!fault) return false;
    s_.Record("C" + std::to_string(id_) + " " + line + "\n");
    Cut(fault->reply);
    return true;
  }

  // Answers a FETCH with a literal announced far larger than what follows.
  void Huge() {
    Send("* 1 FETCH (UID 1 BODY[] {5000000000}\r\n");
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 8 && !closed_; ++i) {
      out_ += chunk;
      Flush();
    }
    Drop();
  }

  // ---- helpers -----------------------------------------------------------
  std::vector<std::string> CapList() const {
    std::vector<std::string> caps = s_.opt.capabilities;
    bool can_tls = s_.ssl_ctx != nullptr && !tls_;
    if (caps.empty()) {
      caps = {"IMAP4rev1", "LITERAL+", "ID"};
      if (can_tls) caps.push_back("STARTTLS");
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
  std::string Caps() const {
    std::string s;
    for (const auto& c : CapList()) s += (s.empty() ? "" : " ") + c;
    return s;
  }
  bool HasCap(std::string_view cap) const {
    for (const auto& c : CapList()) {
      if (Upper(c) == Upper(cap)) return true;
    }
    return false;
  }

  void Done(const std::string& tag, const std::string& status, const std::string& text) {
    Send(tag + " " + status + " " + text + "\r\n");
    std::string shown = text.size() > 200 ? text.substr(0, 200) : text;
    s_.Record("S" + std::to_string(id_) + " " + tag + " " + status + " " + shown + "\n");
  }

  // Messages (index into folder) addressed by a sequence or UID set.
  bool ResolveSet(const std::string& set, bool uid, const Fold& f, std::vector<std::size_t>& out) {
    std::uint64_t count = f.msgs.size();
    std::uint64_t star = uid ? (f.msgs.empty() ? 0 : f.msgs.back().uid) : count;
    std::set<std::size_t> picked;
    std::size_t i = 0;
    auto number = [&](std::uint64_t& v) {
      if (i < set.size() && set[i] == '*') {
        v = star;
        ++i;
        return true;
      }
      std::size_t start = i;
      v = 0;
      while (i < set.size() && std::isdigit(static_cast<unsigned char>(set[i])) && i - start < 10) {
        v = v * 10 + static_cast<unsigned>(set[i++] - '0');
      }
      return i > start;
    };
    while (i < set.size()) {
      std::uint64_t a, b;
      if (!number(a)) return false;
      b = a;
      if (i < set.size() && set[i] == ':') {
        ++i;
        if (!number(b)) return false;
      }
      if (a > b) std::swap(a, b);
      if (uid) {
        // Messages are kept in ascending UID order (appends take uidnext).
        auto it = std::lower_bound(f.msgs.begin(), f.msgs.end(), a,
                                   [](const Msg& m, std::uint64_t v) { return m.uid < v; });
        for (; it != f.msgs.end() && it->uid <= b; ++it) {
          picked.insert(static_cast<std::size_t>(it - f.msgs.begin()));
        }
      } else {
        if (a == 0 && !(count == 0 && set == "1:*")) return false;
        for (std::uint64_t k = std::max<std::uint64_t>(a, 1); k <= std::min(b, count); ++k) picked.insert(k - 1);
      }
      if (i < set.size()) {
        if (set[i] != ',') return false;
        ++i;
      }
    }
    out.assign(picked.begin(), picked.end());
    return true;
  }

  std::string FlagList(const std::set<std::string>& flags) {
    std::string s = "(";
    for (const auto& f : flags) s += (s.size() > 1 ? " " : "") + f;
    return s + ")";
  }

  Fold* Selected(Account& a) { return selected_.empty() ? nullptr : a.Find(selected_); }

  // ---- dispatch ----------------------------------------------------------
  void Handle(const std::string& wire, std::string trace) {
    auto values = imap::ParseValues(wire, imap::ReaderLimits{kMaxLine, kMaxLiteral, 32});
    if (!values || values->size() < 2 || !IsTextValue((*values)[0]) || !IsTextValue((*values)[1])) {
      s_.Record("C" + std::to_string(id_) + " " + trace + "\n");
      std::string tag = values && !values->empty() && IsTextValue((*values)[0]) ? (*values)[0].text : "*";
      Done(tag, "BAD", "Error in IMAP command: " + (values ? std::string("too few arguments") : values.error().message));
      return;
    }
    std::vector<Value>& v = *values;
    const std::string tag = v[0].text;
    std::string name = Upper(v[1].text);
    std::size_t argi = 2;
    if (name == "UID" && v.size() > 2 && v[2].IsText()) {
      name += " " + Upper(v[2].text);
      argi = 3;
    }
    std::vector<Value> args(v.begin() + static_cast<long>(argi), v.end());
    if (name == "LOGIN") {
      // The password never enters the transcript; a literal user name is
      // shown by its announcement as sent ({n} or {n+}).
      std::string user_wire = args.empty() ? "" : args[0].ToWire(64);
      if (!args.empty() && args[0].kind == Kind::kLiteral) {
        user_wire = first_line_.substr(first_line_.rfind('{'));
      }
      trace = tag + " LOGIN " + user_wire + " ***";
    }
    s_.Record("C" + std::to_string(id_) + " " + trace + "\n");
    if (name == "APPEND" && !args.empty() && args.back().kind == Kind::kLiteral) {
      s_.Record("C" + std::to_string(id_) + " appended message, " + std::to_string(args.back().text.size()) +
                " bytes:\n" + args.back().text + "\nC" + std::to_string(id_) + " end of message\n");
    }

    if (Upper(s_.opt.malformed_command) == name) {
      Send("* 1 FETCH (UID 1 BODY[] \"unterminated\r\n");
      Done(tag, "OK", "Completed");
      return;
    }
    if (auto fault = MatchFault(name, wire, false)) {
      if (fault->reply == "HUGE") return Huge();
      if (fault->reply == "DROP" || fault->reply == "STALL") {
        if (fault->after == 0) return Cut(fault->reply);
        cut_ = fault->reply;
        cut_at_ = sent_ + fault->after;
        Dispatch(tag, name, args);
        return;
      }
      Done(tag, fault->reply, fault->text);
      return;
    }
    Dispatch(tag, name, args);
  }

  // The fault for this command, if any. `early`: only the faults of APPEND
  // that act before its literal is read; otherwise every other one.
  std::optional<Fault> MatchFault(const std::string& name, const std::string& wire, bool early) {
    std::lock_guard lock(s_.mu);
    for (std::size_t i = 0; i < s_.opt.faults.size(); ++i) {
      const Fault& f = s_.opt.faults[i];
      if (f.command != name) continue;
      bool acts_early = f.command == "APPEND" && (f.reply == "DROP" || f.reply == "STALL");
      if (acts_early != early) continue;
      if (!f.match.empty() && wire.find(f.match) == std::string::npos) continue;
      int seen = ++s_.fault_seen[i];
      if (f.occurrence == 0 || f.occurrence == seen) return f;
    }
    return std::nullopt;
  }

  void Dispatch(const std::string& tag, const std::string& name, std::vector<Value>& args) {
    if (name == "CAPABILITY") {
      Send("* CAPABILITY " + Caps() + "\r\n");
      return Done(tag, "OK", "Capability completed.");
    }
    if (name == "NOOP") return Done(tag, "OK", "NOOP completed.");
    if (name == "LOGOUT") {
      Send("* BYE Logging out\r\n");
      Done(tag, "OK", "Logout completed.");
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
      Flush();
      if (pos_ != in_.size()) {
        closed_ = true;
        return;
      }
      if (!StartTls()) closed_ = true;
      return;
    }
    if (name == "LOGIN") return Login(tag, args);
    if (!authed_) {
      if (IsKnown(name)) return Done(tag, "BAD", "Command not allowed before login.");
      return Done(tag, "BAD", "Error in IMAP command " + name + ": Unknown command.");
    }
    if (name == "LIST") return List(tag, args);
    if (name == "CREATE") return Create(tag, args);
    if (name == "SELECT" || name == "EXAMINE") return Select(tag, name, args);
    if (name == "APPEND") return Append(tag, args);
    if (s_.opt.dialect == Dialect::kZykora) {
      if (name == "ZYKSTART") return ZykStart(tag, args);
      if (name == "ZYKLIST") return ZykList(tag, args);
      if (name == "ZYKSETTYPE") return ZykSetType(tag, args);
    }
    bool uid = name.starts_with("UID ");
    std::string base = uid ? name.substr(4) : name;
    if (base == "FETCH" || base == "SEARCH" || base == "STORE" || name == "EXPUNGE" || name == "CLOSE") {
      if (selected_.empty()) return Done(tag, "BAD", "No mailbox selected.");
      if (base == "FETCH") return Fetch(tag, uid, args);
      if (base == "SEARCH") return Search(tag, uid, args);
      if (base == "STORE") return Store(tag, uid, args);
      if (name == "EXPUNGE") return Expunge(tag, true);
      Expunge(tag, false);
      selected_.clear();
      return Done(tag, "OK", "Close completed.");
    }
    return Done(tag, "BAD", "Error in IMAP command " + name + ": Unknown command.");
  }

  static bool IsKnown(const std::string& name) {
    static const std::set<std::string> kKnown = {
        "LIST", "CREATE", "SELECT", "EXAMINE", "APPEND", "ZYKSTART", "ZYKLIST", "ZYKSETTYPE",
        "FETCH", "UID FETCH", "SEARCH", "UID SEARCH", "STORE", "UID STORE", "EXPUNGE", "CLOSE"};
    return kKnown.count(name) > 0;
  }

  std::string DefaultId() const {
    switch (s_.opt.dialect) {
      case Dialect::kKerio:
        return "(\"name\" \"Kerio Connect\" \"version\" \"9.2.4 patch 1\")";
      case Dialect::kCommunigate:
        return "(\"name\" \"CommuniGate Pro\" \"version\" \"6.3.1\")";
      case Dialect::kZykora:
        return "(\"name\" \"Zykora\" \"version\" \"10.1.0\")";
    }
    return "NIL";
  }

  void Login(const std::string& tag, std::vector<Value>& args) {
    if (authed_) return Done(tag, "BAD", "Already logged in.");
    if (args.size() != 2 || !IsTextValue(args[0]) || !IsTextValue(args[1])) {
      return Done(tag, "BAD", "Error in IMAP command LOGIN: Invalid arguments.");
    }
    if (HasCap("LOGINDISABLED")) return Done(tag, "NO", "[PRIVACYREQUIRED] Plaintext authentication disallowed.");
    auto it = s_.opt.users.find(args[0].text);
    if (it == s_.opt.users.end() || it->second != args[1].text) {
      return Done(tag, "NO", "[AUTHENTICATIONFAILED] Authentication failed.");
    }
    authed_ = true;
    user_ = args[0].text;
    {
      std::lock_guard lock(s_.mu);
      s_.AccountFor(user_);
    }
    Done(tag, "OK", (s_.opt.login_capability ? "[CAPABILITY " + Caps() + "] " : std::string()) + "Logged in");
  }

  std::optional<std::string> MailboxArg(const Value& v) {
    if (!IsTextValue(v)) return std::nullopt;
    for (unsigned char c : v.text) {
      if (c >= 0x80) return std::nullopt;  // raw 8-bit names are refused, as real servers do
    }
    auto dec = imap::DecodeMailbox(v.text);
    if (!dec) return std::nullopt;
    return *dec;
  }

  bool HasChildren(Account& a, const std::string& name) {
    std::string prefix = name + s_.opt.mailboxes.delimiter;
    for (auto& f : a.folders) {
      if (f->def.name.starts_with(prefix)) return true;
    }
    return false;
  }

  void List(const std::string& tag, std::vector<Value>& args) {
    std::string option;
    if (!args.empty() && args[0].IsList()) {
      if (args[0].list.size() > 1 || (args[0].list.size() == 1 && !args[0].list[0].IsText())) {
        return Done(tag, "BAD", "Error in IMAP command LIST: Invalid selection options");
      }
      if (args[0].list.size() == 1) option = Upper(args[0].list[0].text);
      args.erase(args.begin());
      bool ok = (option == "X-ALL" && s_.opt.dialect == Dialect::kKerio) ||
                (option == "CLASS" && s_.opt.dialect == Dialect::kCommunigate) || option.empty();
      if (!ok) return Done(tag, "BAD", "Error in IMAP command LIST: Unknown selection option " + option);
    }
    if (args.size() != 2) return Done(tag, "BAD", "Error in IMAP command LIST: Invalid arguments.");
    auto ref = MailboxArg(args[0]);
    auto pat = MailboxArg(args[1]);
    if (!ref || !pat) return Done(tag, "BAD", "Error in IMAP command LIST: Invalid mailbox name.");
    const std::string& delim = s_.opt.mailboxes.delimiter;
    if (pat->empty()) {
      Send("* LIST (\\Noselect) " + Quote(delim) + " \"\"\r\n");
      return Done(tag, "OK", "List completed.");
    }
    std::string full = *ref + *pat;
    std::vector<std::string> lines;
    {
      std::lock_guard lock(s_.mu);
      Account& a = s_.AccountFor(user_);
      for (auto& f : a.folders) {
        if (!Match(full, f->def.name, delim.empty() ? '\0' : delim[0])) continue;
        std::string attrs = HasChildren(a, f->def.name) ? "\\HasChildren" : "\\HasNoChildren";
        if (option == "X-ALL") {
          for (const auto& fl : f->def.flags) attrs += " " + fl;
        } else if (option == "CLASS") {
          for (const auto& c : f->def.classes) attrs += " (" + Quote(c) + ")";
          for (const auto& c : f->def.atom_classes) attrs += " (" + c + ")";
        }
        lines.push_back("* LIST (" + attrs + ") " + Quote(delim) + " " + WireName(f->def.name) + "\r\n");
      }
    }
    for (const auto& l : lines) Send(l);
    Done(tag, "OK", "List completed.");
  }

  void Create(const std::string& tag, std::vector<Value>& args) {
    if (args.size() != 1) return Done(tag, "BAD", "Error in IMAP command CREATE: Invalid arguments.");
    auto name = MailboxArg(args[0]);
    if (!name || name->empty()) return Done(tag, "NO", "Invalid mailbox name.");
    std::string n = *name;
    const std::string& delim = s_.opt.mailboxes.delimiter;
    if (!delim.empty() && n.ends_with(delim)) n.resize(n.size() - delim.size());
    bool exists;
    {
      std::lock_guard lock(s_.mu);
      Account& a = s_.AccountFor(user_);
      exists = a.Find(n) != nullptr;
      if (!exists) s_.AddFolderLocked(a, FolderSpec{n, {}, {}, {}, {}, {}, {}});
    }
    if (exists) return Done(tag, "NO", "[ALREADYEXISTS] Mailbox already exists");
    Done(tag, "OK", "Create completed.");
  }

  void Select(const std::string& tag, const std::string& name, std::vector<Value>& args) {
    selected_.clear();
    if (args.size() != 1) return Done(tag, "BAD", "Error in IMAP command " + name + ": Invalid arguments.");
    auto mbox = MailboxArg(args[0]);
    std::string lines;
    {
      std::lock_guard lock(s_.mu);
      Account& a = s_.AccountFor(user_);
      Fold* f = mbox ? a.Find(*mbox) : nullptr;
      if (!f) {
        lines.clear();
      } else {
        selected_ = f->def.name;
        read_only_ = name == "EXAMINE";
        lines = "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n";
        lines += "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft \\*)] Flags permitted.\r\n";
        lines += "* " + std::to_string(f->msgs.size()) + " EXISTS\r\n";
        lines += "* 0 RECENT\r\n";
        lines += "* OK [UIDVALIDITY " + std::to_string(f->uidvalidity) + "] UIDs valid\r\n";
        lines += "* OK [UIDNEXT " + std::to_string(f->uidnext) + "] Predicted next UID\r\n";
      }
    }
    if (selected_.empty()) return Done(tag, "NO", "Mailbox doesn't exist: " + (mbox ? *mbox : args[0].text));
    std::size_t start = 0;
    while (start < lines.size()) {
      std::size_t end = lines.find("\r\n", start) + 2;
      Send(std::string_view(lines).substr(start, end - start));
      start = end;
    }
    Done(tag, "OK", read_only_ ? "[READ-ONLY] Examine completed." : "[READ-WRITE] Select completed.");
  }

  void Append(const std::string& tag, std::vector<Value>& args) {
    if (args.size() < 2 || args.size() > 4 || !args.back().IsString()) {
      return Done(tag, "BAD", "Error in IMAP command APPEND: Invalid arguments.");
    }
    MessageSpec m;
    auto mbox = MailboxArg(args[0]);
    if (!mbox) return Done(tag, "NO", "Invalid mailbox name.");
    m.folder = *mbox;
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
      if (args[i].IsList()) {
        for (const Value& f : args[i].list) m.flags.push_back(f.text);
      } else if (args[i].IsString() && ValidDate(args[i].text)) {
        m.internal_date = args[i].text;
      } else {
        return Done(tag, "BAD", "Error in IMAP command APPEND: Invalid arguments.");
      }
    }
    m.data = std::move(args.back().text);
    std::string result;
    {
      std::lock_guard lock(s_.mu);
      Account& a = s_.AccountFor(user_);
      if (Fold* f = a.Find(m.folder)) {
        auto uid = s_.AppendLocked(a, m);
        result = "[APPENDUID " + std::to_string(f->uidvalidity) + " " + std::to_string(*uid) + "] Append completed.";
      }
    }
    if (result.empty()) return Done(tag, "NO", "[TRYCREATE] Mailbox doesn't exist: " + m.folder);
    Done(tag, "OK", result);
  }

  void ZykStart(const std::string& tag, std::vector<Value>& args) {
    if (args.size() != 2 || args[0].kind != Kind::kAtom || !args[1].IsList() || !args[1].list.empty()) {
      return Done(tag, "BAD", "Error in IMAP command ZYKSTART: Invalid arguments.");
    }
    zyk_ = true;
    Send("* ZYKVERSION " + Quote(args[0].text) + "\r\n");
    Done(tag, "OK", "ZYKSTART completed.");
  }

  void ZykList(const std::string& tag, std::vector<Value>& args) {
    if (!zyk_) return Done(tag, "BAD", "Error in IMAP command ZYKLIST: ZYKSTART first.");
    bool ok = args.size() == 3 && args[0].IsList() && args[0].list.empty() && args[1].IsText() &&
              args[1].text == "*" && args[2].IsList();
    if (!ok) return Done(tag, "BAD", "Error in IMAP command ZYKLIST: Invalid arguments.");
    std::vector<std::string> lines;
    {
      std::lock_guard lock(s_.mu);
      Account& a = s_.AccountFor(user_);
      for (auto& f : a.folders) {
        std::string attrs = HasChildren(a, f->def.name) ? "\\HasChildren" : "\\HasNoChildren";
        std::string vendor = "FUID " + std::to_string(f->fuid) + " FUSERID " + std::to_string(f->fuserid);
        if (!f->def.ftype.empty()) vendor += " FTYPE " + f->def.ftype;
        lines.push_back("* LIST (" + attrs + ") " + Quote(s_.opt.mailboxes.delimiter) + " " +
                        WireName(f->def.name) + " (" + vendor + ")\r\n");
      }
    }
    for (const auto& l : lines) Send(l);
    Done(tag, "OK", "ZYKLIST completed.");
  }

  void ZykSetType(const std::string& tag, std::vector<Value>& args) {
    if (!zyk_) return Done(tag, "BAD", "Error in IMAP command ZYKSETTYPE: ZYKSTART first.");
    bool ok = args.size() == 2 && args[0].IsList() && args[0].list.size() == 2 &&
              args[0].list[0].IsNumber() && args[0].list[1].IsNumber() && args[1].kind == Kind::kAtom;
    if (!ok) return Done(tag, "BAD", "Error in IMAP command ZYKSETTYPE: Invalid arguments.");
    std::uint64_t fuserid = args[0].list[0].number, fuid = args[0].list[1].number;
    bool found = false;
    {
      std::lock_guard lock(s_.mu);
      for (auto& f : s_.AccountFor(user_).folders) {
        if (f->fuid == fuid && f->fuserid == fuserid) {
          f->def.ftype = args[1].text;
          found = true;
          break;
        }
      }
    }
    if (!found) return Done(tag, "NO", "Folder not found.");
    Done(tag, "OK", "ZYKSETTYPE completed.");
  }

  void Fetch(const std::string& tag, bool uid, std::vector<Value>& args) {
    if (args.size() != 2 || !IsTextValue(args[0])) {
      return Done(tag, "BAD", "Error in IMAP command FETCH: Invalid arguments.");
    }
    std::vector<std::string> items;
    if (args[1].IsList()) {
      for (const Value& it : args[1].list) items.push_back(Upper(it.text));
    } else {
      items.push_back(Upper(args[1].text));
    }
    static const std::set<std::string> kItems = {"UID", "FLAGS", "INTERNALDATE", "RFC822.SIZE", "BODY[]",
                                                 "BODY.PEEK[]", "RFC822", "BODY[HEADER]", "BODY.PEEK[HEADER]"};
    for (const auto& it : items) {
      if (!kItems.count(it) && !HeaderFields(it)) {
        return Done(tag, "BAD", "Error in IMAP command FETCH: Unknown item " + it);
      }
    }
    if (uid && std::find(items.begin(), items.end(), "UID") == items.end()) items.insert(items.begin(), "UID");
    struct Out {
      std::size_t seq;
      std::uint32_t uid;
      std::shared_ptr<const std::string> data;
      std::set<std::string> flags;
      std::string idate;
    };
    std::vector<Out> outs;
    {
      std::lock_guard lock(s_.mu);
      Fold* f = Selected(s_.AccountFor(user_));
      if (!f) return Done(tag, "NO", "Mailbox is gone.");
      std::vector<std::size_t> idx;
      if (!ResolveSet(args[0].text, uid, *f, idx)) return Done(tag, "BAD", "Error in IMAP command FETCH: Invalid messageset");
      bool sets_seen = !read_only_ && (std::find(items.begin(), items.end(), "BODY[]") != items.end() ||
                                       std::find(items.begin(), items.end(), "RFC822") != items.end());
      for (std::size_t k : idx) {
        Msg& m = f->msgs[k];
        if (sets_seen) m.flags.insert("\\Seen");
        outs.push_back(Out{k + 1, m.uid, m.data, m.flags, m.idate});
      }
    }
    bool flag_update_sent = false;
    bool sets_seen_or_body = false;
    for (const auto& it : items) sets_seen_or_body = sets_seen_or_body || it.find("BODY") != std::string::npos;
    for (const Out& o : outs) {
      if (s_.opt.flag_update_in_fetch && sets_seen_or_body && !flag_update_sent) {
        Send("* " + std::to_string(o.seq) + " FETCH (UID " + std::to_string(o.uid) + " FLAGS " + FlagList(o.flags) + ")\r\n");
        flag_update_sent = true;
      }
      std::string r = "* " + std::to_string(o.seq) + " FETCH (";
      bool first = true;
      for (const auto& it : items) {
        if (!first) r += ' ';
        first = false;
        if (it == "UID") {
          r += "UID " + std::to_string(o.uid);
        } else if (it == "FLAGS") {
          r += "FLAGS " + FlagList(o.flags);
        } else if (it == "INTERNALDATE") {
          r += "INTERNALDATE " + Quote(o.idate);
        } else if (it == "RFC822.SIZE") {
          r += "RFC822.SIZE " + std::to_string(o.data->size());
        } else if (auto names = HeaderFields(it)) {
          std::string lines = FieldLines(*o.data, *names);
          r += "BODY[HEADER.FIELDS (" + Join(*names) + ")] {" + std::to_string(lines.size()) + "}\r\n" + lines;
        } else {
          bool header = it.find("HEADER") != std::string::npos;
          std::string label = it == "RFC822" ? "RFC822" : header ? "BODY[HEADER]" : "BODY[]";
          std::size_t len = header ? HeaderEnd(*o.data) : o.data->size();
          r += label + " {" + std::to_string(len) + "}\r\n";
          r.append(*o.data, 0, len);
        }
      }
      r += ")\r\n";
      Send(r);
      if (closed_) return;
    }
    Done(tag, "OK", "Fetch completed.");
  }

  // The field names of BODY[HEADER.FIELDS (...)] or its .PEEK form (upper
  // case, as the items are), or nullopt for any other item.
  static std::optional<std::vector<std::string>> HeaderFields(const std::string& item) {
    std::string_view rest = item;
    for (std::string_view head : {"BODY[HEADER.FIELDS (", "BODY.PEEK[HEADER.FIELDS ("}) {
      if (!rest.starts_with(head)) continue;
      rest.remove_prefix(head.size());
      if (!rest.ends_with(")]")) return std::nullopt;
      rest.remove_suffix(2);
      std::vector<std::string> names;
      std::istringstream words{std::string(rest)};
      for (std::string w; words >> w;) names.push_back(w);
      return names;
    }
    return std::nullopt;
  }

  static std::string Join(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
  }

  // The header lines (with their continuations) of the fields `names`,
  // then the empty line.
  static std::string FieldLines(const std::string& data, const std::vector<std::string>& names) {
    const std::string header = data.substr(0, HeaderEnd(data));
    std::string out;
    bool taking = false;
    std::size_t at = 0;
    while (at < header.size()) {
      std::size_t nl = header.find('\n', at);
      std::size_t end = nl == std::string::npos ? header.size() : nl + 1;
      std::string line = header.substr(at, end - at);
      at = end;
      if (line == "\r\n" || line == "\n") break;
      if (line[0] == ' ' || line[0] == '\t') {
        if (taking) out += line;
        continue;
      }
      std::string name = Upper(line.substr(0, line.find(':')));
      taking = std::find(names.begin(), names.end(), name) != names.end();
      if (taking) out += line;
    }
    return out + "\r\n";
  }

  // One search key at args[i]; advances i. nullopt = syntax error.
  using Pred = std::function<bool(Msg&, std::size_t seq)>;
  std::optional<Pred> SearchKey(std::vector<Value>& args, std::size_t& i, const Fold& f) {
    if (i >= args.size()) return std::nullopt;
    Value& v = args[i++];
    if (v.IsList()) {
      std::vector<Pred> all;
      std::size_t j = 0;
      while (j < v.list.size()) {
        auto p = SearchKey(v.list, j, f);
        if (!p) return std::nullopt;
        all.push_back(*p);
      }
      return Pred([all](Msg& m, std::size_t s) {
        for (const auto& p : all) {
          if (!p(m, s)) return false;
        }
        return true;
      });
    }
    if (!IsTextValue(v)) return std::nullopt;
    std::string key = Upper(v.text);
    auto flag = [](std::string fl, bool want) {
      return Pred([fl, want](Msg& m, std::size_t) { return (m.flags.count(fl) > 0) == want; });
    };
    if (key == "ALL") return Pred([](Msg&, std::size_t) { return true; });
    if (key == "DELETED") return flag("\\Deleted", true);
    if (key == "UNDELETED") return flag("\\Deleted", false);
    if (key == "SEEN") return flag("\\Seen", true);
    if (key == "UNSEEN") return flag("\\Seen", false);
    if (key == "NOT") {
      auto p = SearchKey(args, i, f);
      if (!p) return std::nullopt;
      return Pred([p](Msg& m, std::size_t s) { return !(*p)(m, s); });
    }
    if (key == "OR") {
      auto a = SearchKey(args, i, f);
      if (!a) return std::nullopt;
      auto b = SearchKey(args, i, f);
      if (!b) return std::nullopt;
      return Pred([a, b](Msg& m, std::size_t s) { return (*a)(m, s) || (*b)(m, s); });
    }
    if (key == "HEADER" || key == "SUBJECT" || key == "FROM" || key == "TO") {
      std::string field = key == "HEADER" ? "" : Lower(key);
      if (key == "HEADER") {
        if (i >= args.size() || !IsTextValue(args[i])) return std::nullopt;
        field = Lower(args[i++].text);
      }
      if (i >= args.size() || !IsTextValue(args[i])) return std::nullopt;
      std::string needle = Lower(args[i++].text);
      return Pred([field, needle](Msg& m, std::size_t) {
        for (const auto& [name, value] : m.Headers()) {
          if (name == field && value.find(needle) != std::string::npos) return true;
        }
        return false;
      });
    }
    if (key == "UID") {
      if (i >= args.size()) return std::nullopt;
      std::vector<std::size_t> idx;
      if (!ResolveSet(args[i++].text, true, f, idx)) return std::nullopt;
      std::set<std::uint32_t> uids;
      for (std::size_t k : idx) uids.insert(f.msgs[k].uid);
      return Pred([uids](Msg& m, std::size_t) { return uids.count(m.uid) > 0; });
    }
    if (!key.empty() && (std::isdigit(static_cast<unsigned char>(key[0])) || key[0] == '*')) {
      std::vector<std::size_t> idx;
      if (!ResolveSet(key, false, f, idx)) return std::nullopt;
      std::set<std::size_t> seqs;
      for (std::size_t k : idx) seqs.insert(k + 1);
      return Pred([seqs](Msg&, std::size_t s) { return seqs.count(s) > 0; });
    }
    return std::nullopt;
  }

  void Search(const std::string& tag, bool uid, std::vector<Value>& args) {
    std::size_t i = 0;
    if (!args.empty() && args[0].IsText() && Upper(args[0].text) == "CHARSET") {
      if (args.size() < 2) return Done(tag, "BAD", "Error in IMAP command SEARCH: Missing charset.");
      std::string cs = Upper(args[1].text);
      if (cs != "UTF-8" && cs != "US-ASCII") return Done(tag, "NO", "[BADCHARSET (UTF-8 US-ASCII)] Unknown charset");
      i = 2;
    }
    std::string result = "* SEARCH";
    {
      std::lock_guard lock(s_.mu);
      Fold* f = Selected(s_.AccountFor(user_));
      if (!f) return Done(tag, "NO", "Mailbox is gone.");
      // The engine's lookup, HEADER <field> <key> alone, goes through the index.
      bool indexed = false;
      if (args.size() == i + 3 && args[i].IsText() && Upper(args[i].text) == "HEADER" && IsTextValue(args[i + 1]) &&
          IsTextValue(args[i + 2])) {
        FieldIndex& idx = f->IndexOf(Lower(args[i + 1].text));
        std::string needle = Lower(args[i + 2].text);
        indexed = true;
        // A key may not span two values of the field.
        if (needle.find('\n') == std::string::npos) {
          for (std::size_t k : idx.Find(needle)) result += " " + std::to_string(uid ? f->msgs[k].uid : k + 1);
        }
        i = args.size();
      }
      std::vector<Pred> preds;
      while (i < args.size()) {
        auto p = SearchKey(args, i, *f);
        if (!p) return Done(tag, "BAD", "Error in IMAP command SEARCH: Invalid search key.");
        preds.push_back(std::move(*p));
      }
      if (preds.empty() && !indexed) {
        return Done(tag, "BAD", "Error in IMAP command SEARCH: Missing search parameters.");
      }
      for (std::size_t k = 0; k < f->msgs.size() && !preds.empty(); ++k) {
        bool all = true;
        for (const auto& p : preds) {
          if (!p(f->msgs[k], k + 1)) {
            all = false;
            break;
          }
        }
        if (all) result += " " + std::to_string(uid ? f->msgs[k].uid : k + 1);
      }
    }
    Send(result + "\r\n");
    Done(tag, "OK", "Search completed.");
  }

  void Store(const std::string& tag, bool uid, std::vector<Value>& args) {
    if (args.size() != 3 || !IsTextValue(args[0]) || !args[1].IsText()) {
      return Done(tag, "BAD", "Error in IMAP command STORE: Invalid arguments.");
    }
    if (read_only_) return Done(tag, "NO", "Mailbox is read-only.");
    std::string item = Upper(args[1].text);
    bool silent = item.ends_with(".SILENT");
    if (silent) item.resize(item.size() - 7);
    if (item != "FLAGS" && item != "+FLAGS" && item != "-FLAGS") {
      return Done(tag, "BAD", "Error in IMAP command STORE: Invalid item.");
    }
    std::vector<std::string> flags;
    if (args[2].IsList()) {
      for (const Value& v : args[2].list) flags.push_back(v.text);
    } else {
      flags.push_back(args[2].text);
    }
    std::vector<std::string> updates;
    {
      std::lock_guard lock(s_.mu);
      Fold* f = Selected(s_.AccountFor(user_));
      if (!f) return Done(tag, "NO", "Mailbox is gone.");
      std::vector<std::size_t> idx;
      if (!ResolveSet(args[0].text, uid, *f, idx)) return Done(tag, "BAD", "Error in IMAP command STORE: Invalid messageset");
      for (std::size_t k : idx) {
        Msg& m = f->msgs[k];
        if (item == "FLAGS") m.flags.clear();
        for (const auto& fl : flags) {
          if (item == "-FLAGS") {
            m.flags.erase(fl);
          } else {
            m.flags.insert(fl);
          }
        }
        if (!silent) {
          updates.push_back("* " + std::to_string(k + 1) + " FETCH (FLAGS " + FlagList(m.flags) +
                            (uid ? " UID " + std::to_string(m.uid) : std::string()) + ")\r\n");
        }
      }
    }
    for (const auto& u : updates) Send(u);
    Done(tag, "OK", "Store completed.");
  }

  void Expunge(const std::string& tag, bool reply) {
    if (read_only_) {
      if (reply) Done(tag, "NO", "Mailbox is read-only.");
      return;
    }
    std::vector<std::string> lines;
    {
      std::lock_guard lock(s_.mu);
      Fold* f = Selected(s_.AccountFor(user_));
      if (!f) {
        if (reply) Done(tag, "NO", "Mailbox is gone.");
        return;
      }
      std::vector<Msg> keep;
      std::size_t removed = 0;
      for (std::size_t k = 0; k < f->msgs.size(); ++k) {
        if (f->msgs[k].flags.count("\\Deleted")) {
          lines.push_back("* " + std::to_string(k + 1 - removed) + " EXPUNGE\r\n");
          ++removed;
        } else {
          keep.push_back(std::move(f->msgs[k]));
        }
      }
      f->msgs = std::move(keep);
      if (removed > 0) f->field_index.clear();
    }
    if (!reply) return;
    for (const auto& l : lines) Send(l);
    Done(tag, "OK", "Expunge completed.");
  }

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
  std::string first_line_;  // first line of the command being handled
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

Result<int> Listen(const std::string& addr, std::uint16_t port, std::uint16_t& bound, int rcvbuf) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) return kvr::Fail("bad listen address " + addr);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kvr::Fail(std::string("socket: ") + std::strerror(errno));
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Accepted connections inherit a fixed receive buffer (no autotuning).
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 128) != 0) {
    std::string e = std::strerror(errno);
    close(fd);
    return kvr::Fail("cannot listen on " + addr + ":" + std::to_string(port) + ": " + e);
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  bound = ntohs(sa.sin_port);
  return fd;
}

}  // namespace

void Server::Impl::AcceptLoop() {
  while (true) {
    pollfd p[3] = {{wake[0], POLLIN, 0}, {listen_fd, POLLIN, 0}, {tls_listen_fd, POLLIN, 0}};
    int n = poll(p, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p[0].revents & POLLIN)) return;
    for (int k = 1; k <= 2; ++k) {
      if (!(p[k].revents & POLLIN)) continue;
      int fd = accept4(p[k].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      int id;
      {
        std::lock_guard lock(mu);
        if (stopping) {
          close(fd);
          continue;
        }
        id = static_cast<int>(++connections);
        session_fds.insert(fd);
        ++active;
      }
      bool tls = k == 2;
      std::thread([this, fd, id, tls] {
        {
          Session session(*this, fd, id, tls);
          session.Run();
        }
        std::lock_guard lock(mu);
        session_fds.erase(fd);
        close(fd);
        if (--active == 0) idle.notify_all();
      }).detach();
    }
  }
}

Result<std::unique_ptr<Server>> Server::Start(Options options) {
  signal(SIGPIPE, SIG_IGN);  // a client that vanishes must not end the server
  std::unique_ptr<Server> srv(new Server());
  srv->impl_ = std::make_unique<Impl>();
  Impl& im = *srv->impl_;
  im.opt = std::move(options);
  im.fault_seen.assign(im.opt.faults.size(), 0);
  if (!im.opt.cert_file.empty()) {
    im.ssl_ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(im.ssl_ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(im.ssl_ctx, im.opt.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(im.ssl_ctx, im.opt.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      ERR_clear_error();
      return kvr::Fail("cannot load certificate " + im.opt.cert_file + " / key " + im.opt.key_file);
    }
  } else if (im.opt.implicit_tls) {
    return kvr::Fail("implicit TLS needs a certificate and key");
  }
  if (!im.opt.transcript_file.empty()) {
    im.transcript_out.open(im.opt.transcript_file, std::ios::binary | std::ios::app);
    if (!im.transcript_out) return kvr::Fail("cannot open transcript " + im.opt.transcript_file);
  }
  if (pipe2(im.wake, O_CLOEXEC) != 0) return kvr::Fail("pipe failed");
  if (im.opt.plain) {
    auto fd = Listen(im.opt.listen, im.opt.port, srv->port_, im.opt.rcvbuf);
    if (!fd) return std::unexpected(fd.error());
    im.listen_fd = *fd;
  }
  if (im.opt.implicit_tls) {
    auto fd = Listen(im.opt.listen, im.opt.tls_port, srv->tls_port_, im.opt.rcvbuf);
    if (!fd) return std::unexpected(fd.error());
    im.tls_listen_fd = *fd;
  }
  im.acceptor = std::thread([&im] { im.AcceptLoop(); });
  return srv;
}

void Server::Stop() {
  if (!impl_) return;
  Impl& im = *impl_;
  if (im.acceptor.joinable()) {
    char c = 1;
    (void)!write(im.wake[1], &c, 1);
    im.acceptor.join();
  }
  std::unique_lock lock(im.mu);
  im.stopping = true;
  im.stop_cv.notify_all();
  for (int fd : im.session_fds) shutdown(fd, SHUT_RDWR);
  im.idle.wait(lock, [&] { return im.active == 0; });
  lock.unlock();
  for (int* fd : {&im.listen_fd, &im.tls_listen_fd, &im.wake[0], &im.wake[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

Server::~Server() { Stop(); }

std::string Server::Transcript() const {
  std::lock_guard lock(impl_->transcript_mu);
  return impl_->transcript;
}

std::size_t Server::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

std::vector<StoredFolder> Server::Folders(const std::string& user) const {
  std::lock_guard lock(impl_->mu);
  std::vector<StoredFolder> out;
  for (auto& f : impl_->AccountFor(user).folders) {
    out.push_back(StoredFolder{f->def.name, f->fuid, f->fuserid, f->def.ftype});
  }
  return out;
}

std::vector<StoredMessage> Server::Messages(const std::string& user, const std::string& folder) const {
  std::lock_guard lock(impl_->mu);
  std::vector<StoredMessage> out;
  Fold* f = impl_->AccountFor(user).Find(folder);
  if (!f) return out;
  for (const Msg& m : f->msgs) {
    out.push_back(StoredMessage{m.uid, *m.data, std::vector<std::string>(m.flags.begin(), m.flags.end()), m.idate});
  }
  return out;
}

Result<std::uint32_t> Server::AddMessage(const std::string& user, const MessageSpec& message) {
  std::lock_guard lock(impl_->mu);
  return impl_->AppendLocked(impl_->AccountFor(user), message);
}

Result<void> Server::AddFolder(const std::string& user, const FolderSpec& folder) {
  std::lock_guard lock(impl_->mu);
  Account& a = impl_->AccountFor(user);
  if (a.Find(folder.name)) return kvr::Fail("folder exists: " + folder.name);
  impl_->AddFolderLocked(a, folder);
  return {};
}

}  // namespace kvr::testserver
