// Whether the "pid" record of the queue file names a daemon that still
// works on this queue. A daemon that died (killed, or ended by a crash of
// the machine) leaves its record behind, and the system may since have given
// its process id to any other program; honouring such a record would keep
// the queue from ever being worked on again. So the process the record names
// is looked at: it must run this program (its executable, or a file of the
// same name), in batch mode, on this working directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::runner {

struct DaemonCheck {
  enum Verdict {
    kDaemon,   // a kvr daemon of this working directory runs under that id
    kUnknown,  // the process could not be looked at well enough: taken as the daemon
    kStale,    // no daemon of this queue runs under that id
  };
  Verdict verdict;
  // For the log: how the decision came about, written to follow "PID <n>
  // found in DB but " for kStale ("no such process exists", "that process is
  // not a kvr daemon of this working directory (it runs /usr/bin/sleep)",
  // "that is no process id of this system (they run from 1 to 4194303)").
  // For a record that is not 8 bytes long, <n> is 0 (DecodePid); its reason
  // reads as well after "PID record found in DB but ".
  std::string why;

  bool running() const { return verdict != kStale; }
};

// What the system shows of one process; unset members could not be read.
struct ProcessView {
  bool exists = false;
  bool is_self = false;  // it is this very process
  std::optional<std::string> executable;
  std::optional<std::string> directory;
  std::optional<std::vector<std::string>> arguments;
  std::string hidden;  // why something could not be read, when so
};

// Looks at the process the 8-byte record `record` of the queue in
// `working_dir` names and decides. A record that can name no process at all
// is kStale: one of another length, or a value outside 1 .. MaxProcessId()
// (0, above the system's range, or negative when taken as a signed number).
DaemonCheck CheckPidRecord(std::string_view record, std::string_view working_dir);

// The largest process id this system hands out: one less than
// /proc/sys/kernel/pid_max, or than 4194304 (2^22, the most the kernel
// allows) when that cannot be read.
std::uint64_t MaxProcessId();

// The decision itself. `own_executable` is this program's file (unset when
// unknown), `working_dir` the queue's working directory made absolute, and
// `claimed` whether this process wrote the record itself.
DaemonCheck JudgeDaemon(const ProcessView& view, const std::optional<std::string>& own_executable,
                        const std::string& working_dir, bool claimed);

// The working directory a command line of this program works on when it
// runs the daemon (the batch option "-b" or "--batch"): the value of the
// last "-w"/"--workingdir" option, "." without one. Unset for any other
// command line. `arguments` starts with the program name.
std::optional<std::string> DaemonWorkingDir(const std::vector<std::string>& arguments);

// Whether this process holds the record: Daemon::ClaimPidRecord sets it
// when it writes its own id, Daemon::ReleasePidRecord clears it.
void SetPidClaimed(bool claimed);

}  // namespace kvr::runner
