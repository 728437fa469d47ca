// Injected faults, as Options::faults, drop_after and malformed_command
// describe them.
#include <mutex>

#include "support/ascii.h"
#include "support/session.h"

namespace kvr::testserver {

// True means the command has been dealt with here, false that no fault has acted yet. A DROP or
// STALL with a nonzero `after` gives false: it is only armed, in cut_ and cut_at_.
bool Session::InjectFault(const std::string& tag, const std::string& name, const std::string& wire) {
  if (Upper(s_.opt.malformed_command) == name) {
    Send("* 1 FETCH (UID 1 BODY[] \"unterminated\r\n");
    Done(tag, "OK", "Completed");
    return true;
  }
  auto fault = MatchFault(name, wire, false);
  if (!fault) return false;
  if (fault->reply == "HUGE") {
    Huge();
  } else if (fault->reply == "DROP" || fault->reply == "STALL") {
    if (fault->after != 0) {
      cut_ = fault->reply;
      // Counted from what has been sent so far: with sent_ at 1000 and `after` at 200 the mark is
      // 1200.
      cut_at_ = sent_ + fault->after;
      return false;
    }
    Cut(fault->reply);
  } else {
    Done(tag, fault->reply, fault->text);
  }
  return true;
}

std::optional<Fault> Session::MatchFault(const std::string& name, const std::string& wire, bool early) {
  std::lock_guard lock(s_.mu);
  for (std::size_t i = 0; i < s_.opt.faults.size(); ++i) {
    const Fault& f = s_.opt.faults[i];
    if (f.command != name) continue;
    // A cut of APPEND matches only in EarlyFault's pass and other faults only in InjectFault's, so
    // neither pass counts the other's.
    bool acts_early = f.command == "APPEND" && (f.reply == "DROP" || f.reply == "STALL");
    if (acts_early != early) continue;
    if (!f.match.empty() && wire.find(f.match) == std::string::npos) continue;
    // With occurrence 2 the first match passes, the second returns the fault and the third passes
    // again; 0 fires each time. Returning ends the loop, so faults further down do not count this
    // command.
    int seen = ++s_.fault_seen[i];
    if (f.occurrence == 0 || f.occurrence == seen) return f;
  }
  return std::nullopt;
}

bool Session::EarlyFault(const std::string& line) {
  std::size_t sp = line.find(' ');
  if (sp == std::string::npos) return false;
  std::size_t end = line.find(' ', sp + 1);
  std::string name = Upper(line.substr(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1));
  if (name != "APPEND") return false;
  auto fault = MatchFault(name, line, true);
  if (!fault) return false;
  s_.Record(Mark('C') + line + "\n");
  Cut(fault->reply);
  return true;
}

void Session::Cut(const std::string& how) {
  cut_.reset();
  Flush();
  if (how == "STALL") {
    std::unique_lock lock(s_.mu);
    // The wait gives up mu while it blocks, so other threads can still take it.
    s_.stop_cv.wait(lock, [&] { return s_.stopping; });
  }
  Drop();
}

void Session::Huge() {
  // At most 8 MiB of the announced 5,000,000,000 bytes follow, so the literal is never completed.
  Send("* 1 FETCH (UID 1 BODY[] {5000000000}\r\n");
  std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 8 && !closed_; ++i) {
    out_ += chunk;
    Flush();
  }
  Drop();
}

}  // namespace kvr::testserver
