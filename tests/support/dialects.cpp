// What differs between the three dialects: the ID reply; LIST's selection
// options, kerio's (X-ALL) with the folder flags and communigate's (CLASS)
// with the class sublists; and zykora's own commands, ZYKSTART, ZYKLIST and
// ZYKSETTYPE, which address folders by owner and folder number.
#include <mutex>

#include "support/session.h"
#include "support/wire.h"

namespace kvr::testserver {
namespace {

using imap::Kind;
using imap::Value;

}  // namespace

// The strings are complete parenthesised lists, ready to go into an ID reply. NIL is reached only
// for a value outside the three cases.
std::string Session::DefaultId() const {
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

// An empty option stands for a LIST without selection options and is accepted in every dialect.
bool Session::ListOptionKnown(const std::string& option) const {
  return (option == "X-ALL" && s_.opt.dialect == Dialect::kKerio) ||
         (option == "CLASS" && s_.opt.dialect == Dialect::kCommunigate) || option.empty();
}

// Each attribute brings its own leading blank, so the result can be appended straight to other
// attributes and is empty when there is nothing to add. With class a and atom class b the result
// is ' ("a") (b)'.
std::string Session::ListOptionAttributes(const std::string& option, const FolderSpec& def) {
  std::string attrs;
  if (option == "X-ALL") {
    for (const auto& fl : def.flags) attrs += " " + fl;
  } else if (option == "CLASS") {
    for (const auto& c : def.classes) attrs += " (" + Quote(c) + ")";
    for (const auto& c : def.atom_classes) attrs += " (" + c + ")";
  }
  return attrs;
}

// The result says whether the command was handled here, not whether it succeeded: a BAD reply
// still returns true. False means nothing has been sent, so the caller must answer.
bool Session::DialectCommand(const std::string& tag, const std::string& name, std::vector<Value>& args) {
  if (s_.opt.dialect != Dialect::kZykora) return false;
  if (name == "ZYKSTART") {
    ZykStart(tag, args);
  } else if (name == "ZYKLIST") {
    ZykList(tag, args);
  } else if (name == "ZYKSETTYPE") {
    ZykSetType(tag, args);
  } else {
    return false;
  }
  return true;
}

void Session::ZykStart(const std::string& tag, std::vector<Value>& args) {
  if (args.size() != 2 || args[0].kind != Kind::kAtom || !args[1].IsList() || !args[1].list.empty()) {
    return Done(tag, "BAD", "Error in IMAP command ZYKSTART: Invalid arguments.");
  }
  // Set only once the arguments have passed; ZYKLIST and ZYKSETTYPE refuse to work until then.
  zyk_ = true;
  Send("* ZYKVERSION " + Quote(args[0].text) + "\r\n");
  Done(tag, "OK", "ZYKSTART completed.");
}

void Session::ZykList(const std::string& tag, std::vector<Value>& args) {
  if (!zyk_) return Done(tag, "BAD", "Error in IMAP command ZYKLIST: ZYKSTART first.");
  // The size test comes first because the later terms index into args. The reference name must be
  // an empty list and the pattern exactly *, so the reply covers every folder of the account. The
  // contents of the last list are not looked at.
  bool ok = args.size() == 3 && args[0].IsList() && args[0].list.empty() && args[1].IsText() &&
            args[1].text == "*" && args[2].IsList();
  if (!ok) return Done(tag, "BAD", "Error in IMAP command ZYKLIST: Invalid arguments.");
  std::vector<std::string> lines;
  {
    std::lock_guard lock(s_.mu);
    Account& a = s_.store.AccountFor(user_);
    for (auto& f : a.folders) {
      std::string attrs = HasChildren(a, f->def.name) ? "\\HasChildren" : "\\HasNoChildren";
      std::string vendor = "FUID " + std::to_string(f->fuid) + " FUSERID " + std::to_string(f->fuserid);
      // FTYPE is left out for a folder without a type, rather than sent with an empty value.
      if (!f->def.ftype.empty()) vendor += " FTYPE " + f->def.ftype;
      lines.push_back("* LIST (" + attrs + ") " + Quote(s_.opt.mailboxes.delimiter) + " " +
                      WireName(f->def.name) + " (" + vendor + ")\r\n");
    }
  }
  // The lines were built under the lock and are sent without it, so a slow client does not block
  // other sessions.
  for (const auto& l : lines) Send(l);
  Done(tag, "OK", "ZYKLIST completed.");
}

void Session::ZykSetType(const std::string& tag, std::vector<Value>& args) {
  if (!zyk_) return Done(tag, "BAD", "Error in IMAP command ZYKSETTYPE: ZYKSTART first.");
  bool ok = args.size() == 2 && args[0].IsList() && args[0].list.size() == 2 && args[0].list[0].IsNumber() &&
            args[0].list[1].IsNumber() && args[1].kind == Kind::kAtom;
  if (!ok) return Done(tag, "BAD", "Error in IMAP command ZYKSETTYPE: Invalid arguments.");
  // The owner comes first in the argument, the reverse of the order in ZYKLIST's reply: (1 2)
  // addresses the folder listed as FUID 2 FUSERID 1.
  std::uint64_t fuserid = args[0].list[0].number, fuid = args[0].list[1].number;
  bool found = false;
  {
    std::lock_guard lock(s_.mu);
    for (auto& f : s_.store.AccountFor(user_).folders) {
      if (f->fuid == fuid && f->fuserid == fuserid) {
        // Changes the stored folder itself under the lock, so a later ZYKLIST on the account shows
        // the new type.
        f->def.ftype = args[1].text;
        found = true;
        break;
      }
    }
  }
  if (!found) return Done(tag, "NO", "Folder not found.");
  Done(tag, "OK", "ZYKSETTYPE completed.");
}

}  // namespace kvr::testserver
