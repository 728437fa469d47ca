// The commands on the messages of the selected mailbox: FETCH, SEARCH,
// STORE, EXPUNGE (CLOSE expunges too), with their UID forms (UID EXPUNGE
// only with UIDPLUS).
#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "support/ascii.h"
#include "support/session.h"
#include "support/wire.h"

namespace kvr::testserver {
namespace {

using imap::Value;

// The set is ordered, so the flags come out sorted, and an empty set gives "()". The size test is
// against 1 because the opening parenthesis is already in the string.
std::string FlagList(const std::set<std::string>& flags) {
  std::string s = "(";
  for (const auto& f : flags) s += (s.size() > 1 ? " " : "") + f;
  return s + ")";
}

// The field names of BODY[HEADER.FIELDS (...)] or its .PEEK form (upper
// case, as the items are), or nullopt for any other item.
std::optional<std::vector<std::string>> HeaderFields(const std::string& item) {
  // Strips the fixed head and tail and splits what is left at blanks: BODY.PEEK[HEADER.FIELDS
  // (FROM TO)] gives FROM and TO. An empty field list gives an empty vector, not nullopt, so Fetch
  // accepts such an item and answers it with the empty line alone.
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

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The header lines (with their continuations) of the fields `names`,
// then the empty line.
std::string FieldLines(const std::string& data, const std::vector<std::string>& names) {
  // Works on the header part only, so a body line that looks like a field cannot be taken. The
  // names must come in upper case, since each field name is raised to upper case before the
  // comparison.
  const std::string header = data.substr(0, HeaderEnd(data));
  std::string out;
  // Remembers the decision made for the last field line, because a continuation line carries no
  // name of its own and must follow the field it belongs to.
  bool taking = false;
  std::size_t at = 0;
  while (at < header.size()) {
    std::size_t nl = header.find('\n', at);
    std::size_t end = nl == std::string::npos ? header.size() : nl + 1;
    std::string line = header.substr(at, end - at);
    at = end;
    if (line == "\r\n" || line == "\n") break;
    // Indexing the first character is valid: the loop runs only while at is inside the header, so
    // a line has at least one character.
    if (line[0] == ' ' || line[0] == '\t') {
      if (taking) out += line;
      continue;
    }
    std::string name = Upper(line.substr(0, line.find(':')));
    taking = std::find(names.begin(), names.end(), name) != names.end();
    if (taking) out += line;
  }
  // The empty line is added even when no field matched, so the result is at least two bytes long.
  return out + "\r\n";
}

}  // namespace

// Runs in three steps: check the arguments, copy what the reply needs under the store's lock, then
// format and send with the lock released. A slow client therefore does not hold up other sessions.
// Copying a message is cheap because its bytes are held through a shared_ptr, which also keeps
// them alive if the message is expunged before it is sent.
void Session::Fetch(const std::string& tag, bool uid, std::vector<Value>& args) {
  if (args.size() != 2 || !IsTextValue(args[0])) {
    return Done(tag, "BAD", "Error in IMAP command FETCH: Invalid arguments.");
  }
  // Items are raised to upper case once here, since all later comparisons, and HeaderFields,
  // expect them so. A single item without parentheses is treated as a list of one.
  std::vector<std::string> items;
  if (args[1].IsList()) {
    for (const Value& it : args[1].list) items.push_back(Upper(it.text));
  } else {
    items.push_back(Upper(args[1].text));
  }
  static const std::set<std::string> kItems = {"UID",         "FLAGS",        "INTERNALDATE",
                                               "RFC822.SIZE", "BODY[]",       "BODY.PEEK[]",
                                               "RFC822",      "BODY[HEADER]", "BODY.PEEK[HEADER]"};
  for (const auto& it : items) {
    if (!kItems.count(it) && !HeaderFields(it)) {
      return Done(tag, "BAD", "Error in IMAP command FETCH: Unknown item " + it);
    }
  }
  // A UID FETCH reply carries the UID even when the client did not ask for it. If the client did
  // ask, nothing is added, so it does not appear twice.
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
    Fold* f = Selected(s_.store.AccountFor(user_));
    if (!f) return Done(tag, "NO", "Mailbox is gone.");
    std::vector<std::size_t> idx;
    if (!ResolveSet(args[0].text, uid, *f, idx))
      return Done(tag, "BAD", "Error in IMAP command FETCH: Invalid messageset");
    // The .PEEK items are not in this test, so they leave the flags as they are, as does a mailbox
    // opened read-only.
    bool sets_seen = !read_only_ && (std::find(items.begin(), items.end(), "BODY[]") != items.end() ||
                                     std::find(items.begin(), items.end(), "RFC822") != items.end());
    for (std::size_t k : idx) {
      Msg& m = f->msgs[k];
      // This comes before the copy below, so a FLAGS item in the same command already shows \Seen.
      if (sets_seen) m.flags.insert("\\Seen");
      outs.push_back(Out{k + 1, m.uid, m.data, m.flags, m.idate});
    }
  }
  bool flag_update_sent = false;
  bool sets_seen_or_body = false;
  // True for an item with BODY anywhere in its name, .PEEK and header forms included; RFC822 alone
  // does not count.
  for (const auto& it : items) sets_seen_or_body = sets_seen_or_body || it.find("BODY") != std::string::npos;
  for (const Out& o : outs) {
    // With this option on, the first message is preceded by an extra FETCH response holding only
    // its UID and flags. The client then sees two responses with the same sequence number, and
    // must not take the first for the one with the body. Later messages get no extra response.
    if (s_.opt.flag_update_in_fetch && sets_seen_or_body && !flag_update_sent) {
      Send("* " + std::to_string(o.seq) + " FETCH (UID " + std::to_string(o.uid) + " FLAGS " +
           FlagList(o.flags) + ")\r\n");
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
        // The label in the reply drops .PEEK, whichever form was asked for. The lines are built
        // first because the literal's byte count has to go out ahead of them.
        std::string lines = FieldLines(*o.data, *names);
        r += "BODY[HEADER.FIELDS (" + Join(*names) + ")] {" + std::to_string(lines.size()) + "}\r\n" + lines;
      } else {
        // The HEADER.FIELDS items were taken by the branch above, so HEADER here means the whole
        // header. Reordering the branches would send them down this path.
        bool header = it.find("HEADER") != std::string::npos;
        std::string label = it == "RFC822" ? "RFC822" : header ? "BODY[HEADER]" : "BODY[]";
        std::size_t len = header ? HeaderEnd(*o.data) : o.data->size();
        // Counts whole messages only; header items leave the counter alone. A command that asks
        // for both BODY[] and RFC822 adds two for each message.
        if (!header) s_.messages_sent.fetch_add(1, std::memory_order_relaxed);
        r += label + " {" + std::to_string(len) + "}\r\n";
        // Exactly len bytes must follow the announced count, or the client loses its place in the
        // stream.
        r.append(*o.data, 0, len);
      }
    }
    r += ")\r\n";
    Send(r);
    // Once the session is closed, the remaining messages and the tagged reply are skipped.
    if (closed_) return;
  }
  Done(tag, "OK", "Fetch completed.");
}

// Parses one search key at args[i] and moves i past everything that key used, so callers can loop
// until the arguments run out. The result is a test on a message and its sequence number, counted
// from 1; nullopt means the key is malformed. Lists, NOT and OR call this function again for their
// operands.
std::optional<Session::Pred> Session::SearchKey(std::vector<Value>& args, std::size_t& i, const Fold& f) {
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
    // The keys of a list must all hold, so an empty list matches every message. The parts are
    // captured by value because the predicate is used after this call's locals are gone.
    return Pred([all](Msg& m, std::size_t s) {
      for (const auto& p : all) {
        if (!p(m, s)) return false;
      }
      return true;
    });
  }
  if (!IsTextValue(v)) return std::nullopt;
  std::string key = Upper(v.text);
  auto flag = [](const std::string& fl, bool want) {
    return Pred([fl, want](Msg& m, std::size_t) { return (m.flags.count(fl) > 0) == want; });
  };
  if (key == "ALL") return Pred([](Msg&, std::size_t) { return true; });
  if (key == "DELETED") return flag("\\Deleted", true);
  if (key == "UNDELETED") return flag("\\Deleted", false);
  if (key == "SEEN") return flag("\\Seen", true);
  if (key == "UNSEEN") return flag("\\Seen", false);
  // Takes only the next key: NOT SEEN DELETED means unseen and deleted.
  if (key == "NOT") {
    auto p = SearchKey(args, i, f);
    if (!p) return std::nullopt;
    return Pred([p](Msg& m, std::size_t s) { return !(*p)(m, s); });
  }
  // The operands are parsed in two separate statements because each moves i on. In OR SEEN NOT
  // DELETED the second operand is the two words NOT DELETED.
  if (key == "OR") {
    auto a = SearchKey(args, i, f);
    if (!a) return std::nullopt;
    auto b = SearchKey(args, i, f);
    if (!b) return std::nullopt;
    return Pred([a, b](Msg& m, std::size_t s) { return (*a)(m, s) || (*b)(m, s); });
  }
  // SUBJECT x works as HEADER SUBJECT x would. Field name and needle are lowered here, so the
  // match relies on Headers() giving names and values in lower case. An empty needle matches any
  // message that has the field.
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
    // The set is resolved once, at parse time, and kept as UIDs, so testing a message is a plain
    // lookup.
    std::set<std::uint32_t> uids;
    for (std::size_t k : idx) uids.insert(f.msgs[k].uid);
    return Pred([uids](Msg& m, std::size_t) { return uids.count(m.uid) > 0; });
  }
  // A bare sequence set is recognised by its first character. ResolveSet yields positions from 0
  // while predicates get numbers from 1, hence the added 1: 2:4 resolves to 1, 2, 3 and is stored
  // as 2, 3, 4.
  if (!key.empty() && (std::isdigit(static_cast<unsigned char>(key[0])) || key[0] == '*')) {
    std::vector<std::size_t> idx;
    if (!ResolveSet(key, false, f, idx)) return std::nullopt;
    std::set<std::size_t> seqs;
    for (std::size_t k : idx) seqs.insert(k + 1);
    return Pred([seqs](Msg&, std::size_t s) { return seqs.count(s) > 0; });
  }
  return std::nullopt;
}

void Session::Search(const std::string& tag, bool uid, std::vector<Value>& args) {
  std::size_t i = 0;
  // CHARSET counts only as the first argument. Its value is checked but not used for any
  // conversion, and the keys then start at index 2.
  if (!args.empty() && args[0].IsText() && Upper(args[0].text) == "CHARSET") {
    if (args.size() < 2) return Done(tag, "BAD", "Error in IMAP command SEARCH: Missing charset.");
    std::string cs = Upper(args[1].text);
    if (cs != "UTF-8" && cs != "US-ASCII")
      return Done(tag, "NO", "[BADCHARSET (UTF-8 US-ASCII)] Unknown charset");
    i = 2;
  }
  std::string result = "* SEARCH";
  {
    std::lock_guard lock(s_.mu);
    Fold* f = Selected(s_.store.AccountFor(user_));
    if (!f) return Done(tag, "NO", "Mailbox is gone.");
    // The engine's lookup, HEADER <field> <key> alone, goes through the index.
    bool indexed = false;
    if (args.size() == i + 3 && args[i].IsText() && Upper(args[i].text) == "HEADER" &&
        IsTextValue(args[i + 1]) && IsTextValue(args[i + 2])) {
      FieldIndex& idx = f->IndexOf(Lower(args[i + 1].text));
      std::string needle = Lower(args[i + 2].text);
      // Set even if nothing is found, so the check for missing parameters below does not reject a
      // lookup without hits.
      indexed = true;
      // A key may not span two values of the field.
      if (needle.find('\n') == std::string::npos) {
        for (std::size_t k : idx.Find(needle)) {
          result += ' ';
          result += std::to_string(uid ? f->msgs[k].uid : k + 1);
        }
      }
      // Marks the arguments as used up, which keeps the parsing loop from reading the same key
      // again.
      i = args.size();
    }
    std::vector<Pred> preds;
    // Keys standing side by side must all hold for a message to match.
    while (i < args.size()) {
      auto p = SearchKey(args, i, *f);
      if (!p) return Done(tag, "BAD", "Error in IMAP command SEARCH: Invalid search key.");
      preds.push_back(std::move(*p));
    }
    if (preds.empty() && !indexed) {
      return Done(tag, "BAD", "Error in IMAP command SEARCH: Missing search parameters.");
    }
    // The test for empty preds matters after an indexed lookup: without it every message would
    // pass the inner loop and be listed as a match.
    for (std::size_t k = 0; k < f->msgs.size() && !preds.empty(); ++k) {
      bool all = true;
      for (const auto& p : preds) {
        if (!p(f->msgs[k], k + 1)) {
          all = false;
          break;
        }
      }
      if (all) {
        result += ' ';
        result += std::to_string(uid ? f->msgs[k].uid : k + 1);
      }
    }
  }
  // With no hits the bare "* SEARCH" line still goes out before the tagged reply.
  Send(result + "\r\n");
  Done(tag, "OK", "Search completed.");
}

void Session::Store(const std::string& tag, bool uid, std::vector<Value>& args) {
  if (args.size() != 3 || !IsTextValue(args[0]) || !args[1].IsText()) {
    return Done(tag, "BAD", "Error in IMAP command STORE: Invalid arguments.");
  }
  if (read_only_) return Done(tag, "NO", "Mailbox is read-only.");
  std::string item = Upper(args[1].text);
  // The suffix is 7 characters long, so +FLAGS.SILENT is cut to +FLAGS. It only suppresses the
  // untagged replies; the flags change all the same.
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
  // Replies are collected under the lock and sent after it is released.
  std::vector<std::string> updates;
  {
    std::lock_guard lock(s_.mu);
    Fold* f = Selected(s_.store.AccountFor(user_));
    if (!f) return Done(tag, "NO", "Mailbox is gone.");
    std::vector<std::size_t> idx;
    if (!ResolveSet(args[0].text, uid, *f, idx))
      return Done(tag, "BAD", "Error in IMAP command STORE: Invalid messageset");
    for (std::size_t k : idx) {
      Msg& m = f->msgs[k];
      // Plain FLAGS replaces the flags: they are cleared here and the loop below inserts the new
      // ones, so an empty list leaves the message with none.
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

// With reply false nothing is sent, not even an error. A null uid_set lets every message marked
// \Deleted go; otherwise a message must also be in the set.
void Session::Expunge(const std::string& tag, bool reply, const std::string* uid_set) {
  if (read_only_) {
    if (reply) Done(tag, "NO", "Mailbox is read-only.");
    return;
  }
  std::vector<std::string> lines;
  bool bad_set = false;
  {
    std::lock_guard lock(s_.mu);
    Fold* f = Selected(s_.store.AccountFor(user_));
    if (!f) {
      if (reply) Done(tag, "NO", "Mailbox is gone.");
      return;
    }
    // Which messages may go: all, or those of the UID set (none when the
    // set is malformed).
    std::vector<bool> may_go(f->msgs.size(), uid_set == nullptr);
    if (uid_set) {
      std::vector<std::size_t> idx;
      bad_set = !ResolveSet(*uid_set, true, *f, idx);
      if (!bad_set) {
        for (std::size_t k : idx) may_go[k] = true;
      }
    }
    std::vector<Msg> keep;
    std::size_t removed = 0;
    for (std::size_t k = 0; k < f->msgs.size(); ++k) {
      if (may_go[k] && f->msgs[k].flags.count("\\Deleted")) {
        // Each number counts the removals already announced, as the client renumbers after each
        // line. If messages 2 and 3 of four go, the lines say 2 and then 2 again (3 less 1
        // removed).
        lines.push_back("* " + std::to_string(k + 1 - removed) + " EXPUNGE\r\n");
        ++removed;
      } else {
        // Survivors are moved out of the old vector, so the assignment after the loop is needed
        // even when nothing was removed.
        keep.push_back(std::move(f->msgs[k]));
      }
    }
    f->msgs = std::move(keep);
    // The field indexes answer with positions in msgs, which shift once a message is gone, so they
    // cannot be kept.
    if (removed > 0) f->field_index.clear();
  }
  if (!reply) return;
  // A malformed set left may_go false throughout, so nothing has been removed when this is
  // reported.
  if (bad_set) return Done(tag, "BAD", "Error in IMAP command UID EXPUNGE: Invalid messageset");
  for (const auto& l : lines) Send(l);
  Done(tag, "OK", "Expunge completed.");
}

void Session::UidExpunge(const std::string& tag, std::vector<Value>& args) {
  if (args.size() != 1 || !IsTextValue(args[0])) {
    return Done(tag, "BAD", "Error in IMAP command UID EXPUNGE: Invalid arguments.");
  }
  Expunge(tag, true, &args[0].text);
}

}  // namespace kvr::testserver
