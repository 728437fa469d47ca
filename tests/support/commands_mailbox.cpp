// The mailbox commands every dialect answers: LIST, CREATE, SELECT and
// EXAMINE, APPEND.
#include <cctype>
#include <mutex>
#include <string_view>

#include "imap/mutf7.h"
#include "support/ascii.h"
#include "support/session.h"
#include "support/wire.h"

namespace kvr::testserver {
namespace {

using imap::Value;

bool ValidDate(const std::string& d) {
  // dd-Mon-yyyy hh:mm:ss +zzzz, the day possibly blank-padded.
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Works on a copy so that a blank-padded day passes the same digit test: " 1-Jan-2026 00:00:00
  // +0000" is checked as "01-Jan-...". Only the form is tested, not whether the day or hour
  // exists.
  std::string s = d;
  if (!s.empty() && s[0] == ' ') s[0] = '0';
  // Must come before the checks below, which index fixed positions up to 25.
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
         digits(12, 2) && s[14] == ':' && digits(15, 2) && s[17] == ':' && digits(18, 2) && s[20] == ' ' &&
         (s[21] == '+' || s[21] == '-') && digits(22, 4);
}

// LIST pattern match: * matches anything, % anything but the delimiter.
bool Match(std::string_view pat, std::string_view name, char delim) {
  // A used-up pattern matches only when the name is used up too, so a match always covers the
  // whole name.
  if (pat.empty()) return name.empty();
  if (pat[0] == '*' || pat[0] == '%') {
    // Tries each length the wildcard could take, from nothing to the entire rest of the name.
    for (std::size_t i = 0; i <= name.size(); ++i) {
      if (Match(pat.substr(1), name.substr(i), delim)) return true;
      // Tested after the recursive call, so % may stop right before a delimiter but not cross it:
      // "%/c" matches "b/c", while "a/%" does not match "a/b/c".
      if (i < name.size() && pat[0] == '%' && name[i] == delim) return false;
    }
    return false;
  }
  return !name.empty() && pat[0] == name[0] && Match(pat.substr(1), name.substr(1), delim);
}

}  // namespace

// Turns a command argument into a decoded mailbox name. It sends nothing itself; nullopt leaves
// the reply to the caller, which is BAD in List but NO in Create, Select and Append.
std::optional<std::string> Session::MailboxArg(const Value& v) {
  if (!IsTextValue(v)) return std::nullopt;
  for (unsigned char c : v.text) {
    if (c >= 0x80) return std::nullopt;  // raw 8-bit names are refused, as real servers do
  }
  auto dec = imap::DecodeMailbox(v.text);
  if (!dec) return std::nullopt;
  return *dec;
}

bool Session::HasChildren(Account& a, const std::string& name) {
  // The delimiter is part of the prefix, so "Workshop" does not count as a child of "Work". The
  // caller holds s_.mu while the folders are walked.
  std::string prefix = name + s_.opt.mailboxes.delimiter;
  for (auto& f : a.folders) {
    if (f->def.name.starts_with(prefix)) return true;
  }
  return false;
}

void Session::List(const std::string& tag, std::vector<Value>& args) {
  std::string option;
  if (!args.empty() && args[0].IsList()) {
    // At most one selection option is taken. An empty list leaves the option empty, and
    // ListOptionKnown still decides whether that is accepted.
    if (args[0].list.size() > 1 || (args[0].list.size() == 1 && !args[0].list[0].IsText())) {
      return Done(tag, "BAD", "Error in IMAP command LIST: Invalid selection options");
    }
    if (args[0].list.size() == 1) option = Upper(args[0].list[0].text);
    // With the option list removed, both forms of the command continue with the reference at index
    // 0 and the pattern at index 1.
    args.erase(args.begin());
    if (!ListOptionKnown(option))
      return Done(tag, "BAD", "Error in IMAP command LIST: Unknown selection option " + option);
  }
  if (args.size() != 2) return Done(tag, "BAD", "Error in IMAP command LIST: Invalid arguments.");
  auto ref = MailboxArg(args[0]);
  auto pat = MailboxArg(args[1]);
  if (!ref || !pat) return Done(tag, "BAD", "Error in IMAP command LIST: Invalid mailbox name.");
  const std::string& delim = s_.opt.mailboxes.delimiter;
  // An empty pattern is a question about the hierarchy delimiter, answered without looking at any
  // folder.
  if (pat->empty()) {
    Send("* LIST (\\Noselect) " + Quote(delim) + " \"\"\r\n");
    return Done(tag, "OK", "List completed.");
  }
  // The reference is simply put in front, with no delimiter added: "Work/" and "%" give "Work/%".
  std::string full = *ref + *pat;
  // Replies are gathered under the lock and sent after it is released, so the store is not held
  // while writing to the client.
  std::vector<std::string> lines;
  {
    std::lock_guard lock(s_.mu);
    Account& a = s_.store.AccountFor(user_);
    for (auto& f : a.folders) {
      // Without a delimiter NUL is passed, so % stops at no ordinary character and acts like *.
      if (!Match(full, f->def.name, delim.empty() ? '\0' : delim[0])) continue;
      std::string attrs = HasChildren(a, f->def.name) ? "\\HasChildren" : "\\HasNoChildren";
      // Appended directly after the first attribute, so a non-empty result has to bring its own
      // leading space.
      attrs += ListOptionAttributes(option, f->def);
      lines.push_back("* LIST (" + attrs + ") " + Quote(delim) + " " + WireName(f->def.name) + "\r\n");
    }
  }
  for (const auto& l : lines) Send(l);
  Done(tag, "OK", "List completed.");
}

void Session::Create(const std::string& tag, std::vector<Value>& args) {
  if (args.size() != 1) return Done(tag, "BAD", "Error in IMAP command CREATE: Invalid arguments.");
  auto name = MailboxArg(args[0]);
  if (!name || name->empty()) return Done(tag, "NO", "Invalid mailbox name.");
  std::string n = *name;
  const std::string& delim = s_.opt.mailboxes.delimiter;
  // A trailing delimiter only announces that children will follow, so "Work/" creates "Work".
  if (!delim.empty() && n.ends_with(delim)) n.resize(n.size() - delim.size());
  bool exists;
  {
    // The lookup and the insertion share one lock, so two sessions creating the same name cannot
    // both find it free.
    std::lock_guard lock(s_.mu);
    Account& a = s_.store.AccountFor(user_);
    exists = a.Find(n) != nullptr;
    if (!exists) s_.store.AddFolderLocked(a, FolderSpec{n, {}, {}, {}, {}, {}, {}, {}});
  }
  if (exists) return Done(tag, "NO", "[ALREADYEXISTS] Mailbox already exists");
  Done(tag, "OK", "Create completed.");
}

void Session::Select(const std::string& tag, const std::string& name, std::vector<Value>& args) {
  // Cleared before any check, because a failed SELECT or EXAMINE must leave no mailbox selected,
  // not the previous one.
  selected_.clear();
  if (args.size() != 1) return Done(tag, "BAD", "Error in IMAP command " + name + ": Invalid arguments.");
  auto mbox = MailboxArg(args[0]);
  std::string lines;
  {
    std::lock_guard lock(s_.mu);
    Account& a = s_.store.AccountFor(user_);
    // A name that cannot be decoded is treated like a mailbox that does not exist.
    Fold* f = mbox ? a.Find(*mbox) : nullptr;
    if (!f) {
      lines.clear();
    } else {
      selected_ = f->def.name;
      read_only_ = name == "EXAMINE";
      lines = "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n";
      lines +=
          "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft \\*)] Flags permitted.\r\n";
      lines += "* " + std::to_string(f->msgs.size()) + " EXISTS\r\n";
      lines += "* 0 RECENT\r\n";
      lines += "* OK [UIDVALIDITY " + std::to_string(f->uidvalidity) + "] UIDs valid\r\n";
      lines += "* OK [UIDNEXT " + std::to_string(f->uidnext) + "] Predicted next UID\r\n";
    }
  }
  // An empty selected_ marks the failed lookup here. The reply quotes the decoded name, or the raw
  // argument if decoding failed.
  if (selected_.empty()) return Done(tag, "NO", "Mailbox doesn't exist: " + (mbox ? *mbox : args[0].text));
  std::size_t start = 0;
  // Passes each reply line to Send on its own. Every line built above ends in CRLF, so the search
  // finds one each time, and the 2 keeps it with its line.
  while (start < lines.size()) {
    std::size_t end = lines.find("\r\n", start) + 2;
    Send(std::string_view(lines).substr(start, end - start));
    start = end;
  }
  Done(tag, "OK", read_only_ ? "[READ-ONLY] Examine completed." : "[READ-WRITE] Select completed.");
}

void Session::Append(const std::string& tag, std::vector<Value>& args) {
  // The mailbox comes first and the message last; up to two optional arguments, flags and date,
  // may stand between them.
  if (args.size() < 2 || args.size() > 4 || !args.back().IsString()) {
    return Done(tag, "BAD", "Error in IMAP command APPEND: Invalid arguments.");
  }
  MessageSpec m;
  auto mbox = MailboxArg(args[0]);
  if (!mbox) return Done(tag, "NO", "Invalid mailbox name.");
  m.folder = *mbox;
  // Stops before the last argument, the message. Those in between are told apart by kind, a list
  // for flags and a string for the date, so either may be absent.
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
    Account& a = s_.store.AccountFor(user_);
    // If the folder is missing, result stays empty, which selects the TRYCREATE reply below; that
    // code tells the client that creating the mailbox first may help.
    if (Fold* f = a.Find(m.folder)) {
      auto uid = s_.store.AppendLocked(a, m);
      result =
          "[APPENDUID " + std::to_string(f->uidvalidity) + " " + std::to_string(*uid) + "] Append completed.";
    }
  }
  if (result.empty()) return Done(tag, "NO", "[TRYCREATE] Mailbox doesn't exist: " + m.folder);
  Done(tag, "OK", result);
}

}  // namespace kvr::testserver
