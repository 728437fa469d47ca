// A process that the queue takes for a running daemon: it runs the program
// of the test itself (the executable the "pid" check compares with) with a
// daemon's arguments, and does nothing but wait to be killed. Including this
// header makes the test program that stand-in when it is started with
// KVR_STAND_IN_DAEMON in its environment.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace kvr::runner {

// Run before main: a stand-in never reaches the tests.
inline const bool kIsStandIn = [] {
  if (std::getenv("KVR_STAND_IN_DAEMON") == nullptr) return false;
  for (;;) ::pause();
}();

class StandInDaemon {
 public:
  // Started in `cwd` (the current directory when empty) with the arguments
  // `args` after the program name, e.g. {"-b", "-w", dir}.
  explicit StandInDaemon(std::vector<std::string> args, const std::string& cwd = "") {
    (void)kIsStandIn;
    words_.push_back("kvr");
    words_.insert(words_.end(), args.begin(), args.end());
    // Everything the child needs is made before fork.
    std::vector<std::string> copy = words_;
    std::vector<char*> argv;
    for (std::string& w : copy) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> vars = {"KVR_STAND_IN_DAEMON=1"};
    for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    const std::string self = platform::OwnExecutable().value_or("/proc/self/exe");
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(121);
      ::execve(self.c_str(), argv.data(), envp.data());
      ::_exit(122);
    }
    // Ready once the system shows the new argument list.
    for (int i = 0; i < 4000; ++i) {
      auto shown = platform::ProcessArguments(pid_);
      if (shown && *shown == words_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ready_ = false;
  }
  ~StandInDaemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  StandInDaemon(const StandInDaemon&) = delete;
  StandInDaemon& operator=(const StandInDaemon&) = delete;

  pid_t pid() const { return pid_; }
  bool ready() const { return pid_ > 0 && ready_; }

 private:
  std::vector<std::string> words_;
  pid_t pid_ = -1;
  bool ready_ = true;
};

}  // namespace kvr::runner
