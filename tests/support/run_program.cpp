/*
 * Runs a program by fork and execve and collects its exit status and output. The child writes into
 * two files rather than pipes, so the parent can wait for its end first and read afterwards, and
 * the child cannot block on a full pipe. A fork or wait that fails leaves the result at its
 * default status of -1.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string_view>

#include "support/files.h"
#include "support/wait.h"

namespace kvr::testserver {

namespace fs = std::filesystem;

ProgramResult RunProgram(const std::vector<std::string>& words, const fs::path& cwd, const fs::path& capture,
                         const std::map<std::string, std::string>& env) {
  const fs::path out_path = capture / ".stdout";
  const fs::path err_path = capture / ".stderr";
  // Everything the child needs is built before fork: it only opens, dups
  // and execs.
  std::vector<std::string> args = words;
  // These pointers lead into the strings of args, which must stay unchanged until execve.
  std::vector<char*> argv;
  for (std::string& w : args) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view var(*e);
    // An inherited variable that env also names is left out, so the child sees one value for it:
    // with LANG in env, the inherited LANG=C is dropped.
    if (!env.contains(std::string(var.substr(0, var.find('='))))) vars.emplace_back(var);
  }
  for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
  // Collected only once vars is complete, since a growing vector moves its strings.
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    // _exit skips the exit handlers and stdio buffers copied from the parent. Status 121 means the
    // set-up failed, 122 that execve returned.
    if (out < 0 || err < 0 || in < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(121);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(122);
  }
  ProgramResult r;
  if (pid < 0) return r;
  std::optional<int> ended = test::AwaitExit(pid, test::Deadline(kProgramBound));
  const bool killed = !ended;
  if (killed) ended = test::KillAndReap(pid);
  const int status = *ended;
  if (status < 0) return r;
  // Exit statuses end at 255, so 1000 and more is free for signals: SIGKILL, 9, gives 1009.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  r.out = test::ReadFile(out_path);
  r.err = test::ReadFile(err_path);
  if (killed) {
    r.err += "\n[RunProgram: " + words.front() + " still ran after " + std::to_string(kProgramBound.count()) +
             " s and was killed]\n";
  }
  // With an error code, a removal that fails does not throw and the result still gets returned.
  std::error_code ec;
  fs::remove(out_path, ec);
  fs::remove(err_path, ec);
  return r;
}

}  // namespace kvr::testserver
