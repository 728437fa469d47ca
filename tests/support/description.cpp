// Mailbox description files, dialect names and fault specifications.
#include <cctype>
#include <fstream>
#include <sstream>

#include "support/files.h"
#include "support/test_server.h"

namespace kvr::testserver {
namespace {

// Splits a directive line into tokens; "..." groups blanks, \ escapes.
Result<std::vector<std::string>> Tokenize(const std::string& line) {
  // A quoted part may stand anywhere in a token and joins what surrounds it: message INBOX file="a
  // b.eml" gives three tokens, the last being file=a b.eml.
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    // A # starts a comment only where a token would begin; inside a token, as in a#b, it is an
    // ordinary character.
    if (i >= line.size() || line[i] == '#') break;
    std::string tok;
    // Tells an empty quoted token from no token at all, so "" yields an empty string in the
    // result.
    bool any = false;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) {
      if (line[i] == '"') {
        ++i;
        any = true;
        while (i < line.size() && line[i] != '"') {
          // Skips the backslash and lets the next character through as it is, which is how a quote
          // or a backslash gets into a quoted part. Outside quotes a backslash has no special
          // meaning.
          if (line[i] == '\\' && i + 1 < line.size()) ++i;
          tok += line[i++];
        }
        if (i >= line.size()) return kvr::Fail("unterminated quote");
        ++i;
      } else {
        tok += line[i++];
        any = true;
      }
    }
    if (any) out.push_back(tok);
  }
  return out;
}

// Appends to out, so giving the same key twice on a line adds to the list. Empty items are
// dropped: a,,b gives a and b.
void SplitInto(const std::string& value, std::vector<std::string>& out) {
  std::stringstream ss(value);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
}

Result<std::uint32_t> ToU32(const std::string& s) {
  // Ten digits are enough for any 32-bit value and cannot overflow the 64-bit sum. The range check
  // after the loop then accepts 4294967295 and refuses 4294967296.
  if (s.empty() || s.size() > 10) return kvr::Fail("bad number " + s);
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kvr::Fail("bad number " + s);
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > 0xFFFFFFFFu) return kvr::Fail("bad number " + s);
  return static_cast<std::uint32_t>(n);
}

}  // namespace

// The names are matched exactly, in lower case only.
Result<Dialect> ParseDialect(const std::string& name) {
  if (name == "kerio") return Dialect::kKerio;
  if (name == "communigate") return Dialect::kCommunigate;
  if (name == "zykora") return Dialect::kZykora;
  return kvr::Fail("unknown dialect " + name + " (kerio, communigate or zykora)");
}

// Reads COMMAND, an optional #n, an optional match text, then = and the reply with an optional
// :text. For example, "UID FETCH#2 BODY=NO:try later" gives command UID FETCH, occurrence 2, match
// BODY, reply NO and text "try later".
Result<Fault> ParseFault(const std::string& fault_text) {
  std::size_t eq = fault_text.rfind('=');
  // The reply part never holds '=' before its ':'; search from the reply.
  std::size_t colon_after = std::string::npos;
  // Takes the first = that is followed by a reply word, so both the match and the text may hold =
  // themselves: FETCH=NO:a=b splits after FETCH. If there is none, the last = stands, and the
  // reply check below rejects the text.
  for (std::size_t p = fault_text.find('='); p != std::string::npos; p = fault_text.find('=', p + 1)) {
    std::string rest = fault_text.substr(p + 1);
    if (rest.rfind("NO", 0) == 0 || rest.rfind("BAD", 0) == 0 || rest.rfind("DROP", 0) == 0 ||
        rest.rfind("STALL", 0) == 0 || rest.rfind("HUGE", 0) == 0) {
      eq = p;
      break;
    }
  }
  if (eq == std::string::npos) return kvr::Fail("fault needs COMMAND=NO|BAD|DROP|STALL|HUGE: " + fault_text);
  Fault f;
  std::string head = fault_text.substr(0, eq);
  std::string tail = fault_text.substr(eq + 1);
  colon_after = tail.find(':');
  f.reply = tail.substr(0, colon_after);
  if (colon_after != std::string::npos) f.text = tail.substr(colon_after + 1);
  // The search above compared only the start of the word, so something like NOPE gets this far and
  // is refused here.
  if (f.reply != "NO" && f.reply != "BAD" && f.reply != "DROP" && f.reply != "STALL" && f.reply != "HUGE") {
    return kvr::Fail("fault reply must be NO, BAD, DROP, STALL or HUGE: " + fault_text);
  }
  if (f.reply == "DROP" || f.reply == "STALL") {
    // The text is how many of the command's untagged responses go out first.
    f.after = 0;
    // Without a number the count stays 0: DROP acts before any untagged response, DROP:2 after two
    // of them.
    if (colon_after != std::string::npos) {
      auto n = ToU32(f.text);
      if (!n) return std::unexpected(n.error());
      f.after = static_cast<int>(*n);
    }
  }
  // The command name may have two words (UID FETCH); a third word is the match.
  std::vector<std::string> words;
  std::stringstream ss(head);
  std::string w;
  while (ss >> w) words.push_back(w);
  if (words.empty()) return kvr::Fail("fault without command: " + fault_text);
  std::size_t used = 1;
  f.command = words[0];
  if (f.command == "UID" && words.size() > 1) {
    f.command += " " + words[1];
    used = 2;
  }
  // Done after the UID form is joined, because the count then hangs on the second word, as in UID
  // FETCH#2.
  if (auto hash = f.command.find('#'); hash != std::string::npos) {
    auto n = ToU32(f.command.substr(hash + 1));
    if (!n) return std::unexpected(n.error());
    f.occurrence = static_cast<int>(*n);
    f.command.resize(hash);
  }
  // Only the command is raised to upper case; the match text keeps its case.
  for (char& c : f.command) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The remaining words are joined by single blanks, so longer runs of blanks in the match are not
  // preserved.
  for (std::size_t i = used; i < words.size(); ++i) {
    if (!f.match.empty()) f.match += ' ';
    f.match += words[i];
  }
  return f;
}

// Reads the file line by line and stops at the first error, returning no partial set. A message's
// folder is not looked up here, so the order of folder and message lines does not matter to
// loading.
Result<MailboxSet> LoadDescription(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return kvr::Fail("cannot read mailbox description " + path);
  std::string dir = ".";
  // Relative file= paths are taken from the description's own directory, not from the working
  // directory.
  if (auto slash = path.rfind('/'); slash != std::string::npos) dir = path.substr(0, slash);
  MailboxSet set;
  std::string line;
  int lineno = 0;
  while (std::getline(in, line)) {
    // Counted before blank and comment lines are skipped, so the number in an error is the real
    // line.
    ++lineno;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto toks = Tokenize(line);
    auto where = path + ":" + std::to_string(lineno) + ": ";
    if (!toks) return kvr::Fail(where + toks.error().message);
    if (toks->empty()) continue;
    const std::string& kind = (*toks)[0];
    if (kind == "delimiter" && toks->size() == 2) {
      set.delimiter = (*toks)[1];
      continue;
    }
    // A delimiter line with the wrong number of tokens also ends up here.
    if ((kind != "folder" && kind != "message") || toks->size() < 2) {
      return kvr::Fail(where + "expected folder, message or delimiter");
    }
    FolderSpec folder;
    MessageSpec message;
    // Both specs get the name, but only the one that fits the line's kind is added to the set.
    folder.name = message.folder = (*toks)[1];
    bool has_file = false;
    for (std::size_t i = 2; i < toks->size(); ++i) {
      const std::string& t = (*toks)[i];
      // Splits at the first =, so a value may itself contain one.
      std::size_t eq = t.find('=');
      if (eq == std::string::npos) return kvr::Fail(where + "expected key=value, saw " + t);
      std::string key = t.substr(0, eq), value = t.substr(eq + 1);
      if (kind == "folder" && key == "flags") {
        SplitInto(value, folder.flags);
      } else if (kind == "folder" && key == "class") {
        SplitInto(value, folder.classes);
      } else if (kind == "folder" && key == "class-atom") {
        SplitInto(value, folder.atom_classes);
      } else if (kind == "folder" && (key == "fuid" || key == "fuserid" || key == "uidvalidity")) {
        // The three numeric keys share one conversion and one error path; the nested conditional
        // below picks the field to assign.
        auto n = ToU32(value);
        if (!n) return kvr::Fail(where + n.error().message);
        (key == "fuid" ? folder.fuid : key == "fuserid" ? folder.fuserid : folder.uidvalidity) = *n;
      } else if (kind == "folder" && key == "ftype") {
        folder.ftype = value;
      } else if (kind == "message" && key == "file") {
        auto bytes = test::TryReadFile(value.starts_with("/") ? value : dir + "/" + value);
        if (!bytes) return kvr::Fail(where + "cannot read " + value);
        message.data = std::move(*bytes);
        has_file = true;
      } else if (kind == "message" && key == "flags") {
        SplitInto(value, message.flags);
      } else if (kind == "message" && key == "date") {
        message.internal_date = value;
      } else {
        return kvr::Fail(where + "unknown key " + key);
      }
    }
    if (kind == "folder") {
      set.folders.push_back(std::move(folder));
    } else {
      if (!has_file) return kvr::Fail(where + "message needs file=");
      set.messages.push_back(std::move(message));
    }
  }
  return set;
}

}  // namespace kvr::testserver
