#include "platform/process.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/directories.h"

namespace kvr::platform {

std::string ProgramInvocation() {
  // glibc keeps argv[0] of the process here.
  const char* name = program_invocation_name;
  return name == nullptr ? std::string() : std::string(name);
}

namespace {

std::string ProcFile(int pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

Result<std::string> ReadLink(const std::string& path) {
  std::error_code ec;
  std::filesystem::path target = std::filesystem::read_symlink(path, ec);
  if (ec) return Fail("readlink " + path + ": " + ec.message());
  return target.string();
}

}  // namespace

Result<std::string> OwnExecutable() { return ReadLink("/proc/self/exe"); }

bool ProcessExists(int pid) {
  if (pid <= 0) return false;
  // Signal 0 only checks that the process exists; EPERM means it exists
  // but belongs to someone else.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

Result<std::string> ProcessExecutable(int pid) { return ReadLink(ProcFile(pid, "exe")); }

Result<std::string> ProcessDirectory(int pid) { return ReadLink(ProcFile(pid, "cwd")); }

Result<std::vector<std::string>> ProcessArguments(int pid) {
  auto read = ReadWholeFile(ProcFile(pid, "cmdline"));
  if (!read) return std::unexpected(read.error());
  const std::string& data = *read;
  // NUL-terminated words, one per argument.
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    words.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

Result<std::string> AbsolutePath(std::string_view path) {
  std::filesystem::path p(path);
  if (!p.is_absolute()) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return Fail(ec.message());
    p = cwd / p;
  }
  std::string out = p.lexically_normal().string();
  // "/a/b/" names the same file as "/a/b"; keep the root itself.
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

namespace {

// Writes all of `len` bytes, ignoring interruptions. Async-signal-safe.
void WriteFully(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    len -= static_cast<size_t>(n);
  }
}

// Report sent from the children to the starter through the status pipe.
struct SpawnReport {
  int pid = 0;    // the detached process, sent by the intermediate child
  int error = 0;  // errno of the failing step, 0 when none
  int step = 0;   // which step failed (see kSteps)
};

constexpr const char* kSteps[] = {"", "fork", "setsid", "open /dev/null", "exec"};

}  // namespace

Result<int> StartDetached(const std::string& program, const std::vector<std::string>& args) {
  // Everything the children need is prepared before fork: after fork only
  // async-signal-safe calls are allowed in a threaded process.
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));

  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return Fail(std::string("fork: ") + std::strerror(err));
  }
  if (child == 0) {
    // Intermediate child: leaves the starter's session, forks the real
    // process and exits, so the starter never holds a child of the daemon.
    ::close(fds[0]);
    SpawnReport report;
    if (::setsid() < 0) {
      report.error = errno;
      report.step = 2;
      WriteFully(fds[1], &report, sizeof report);
      ::_exit(1);
    }
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      report.error = errno;
      report.step = 1;
      WriteFully(fds[1], &report, sizeof report);
      ::_exit(1);
    }
    if (grandchild == 0) {
      int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(null_fd, 2) < 0) {
        report.error = errno;
        report.step = 3;
        WriteFully(fds[1], &report, sizeof report);
        ::_exit(127);
      }
      if (null_fd > 2) ::close(null_fd);
      ::execv(argv[0], argv.data());
      // Only reached when exec failed; the pipe closes on a successful exec.
      report.error = errno;
      report.step = 4;
      WriteFully(fds[1], &report, sizeof report);
      ::_exit(127);
    }
    report.pid = grandchild;
    WriteFully(fds[1], &report, sizeof report);
    ::_exit(0);
  }

  ::close(fds[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
  // The pipe reaches end of file once the daemon has exec'd (close-on-exec)
  // or reported its failure, and the intermediate child is gone.
  int pid = 0;
  Result<int> result = Fail("the detached process did not report its start");
  for (;;) {
    SpawnReport report;
    size_t got = 0;
    while (got < sizeof report) {
      ssize_t n = ::read(fds[0], reinterpret_cast<char*>(&report) + got, sizeof report - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < sizeof report) break;
    if (report.error != 0) {
      result = Fail(std::string(kSteps[report.step]) + " " + program + ": " + std::strerror(report.error));
      pid = -1;
      break;
    }
    pid = report.pid;
  }
  ::close(fds[0]);
  if (pid > 0) return pid;
  return result;
}

std::string CallStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int k = 0; k < n; ++k) {
    if (k > 0) out += " < ";
    out += names != nullptr ? names[k] : "?";
  }
  std::free(names);
  return out;
}

}  // namespace kvr::platform
