/*
 * Runs external programs as child processes whose lifetime is tied to a handle. spawn() prepares
 * the program path, arguments and environment, then forks; the child redirects its streams and
 * execs. From then on wait() is the polling step that running(), stop() and run_command() build
 * on. Handle state is the pid plus the last exit code: a pid of -1 means nothing is left to signal
 * or reap, and later calls answer from the stored code.
 */
#include "testing/etcd/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string_view>
#include <cerrno>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "testing/temp_dir/temp_dir.h"

extern char** environ;

namespace vorn::testing {

using base::Error;
using base::ErrorKind;
using base::Result;

namespace {

// `name` looked up on PATH as execvp would, done before fork: between fork and
// exec only async-signal-safe calls are allowed, and execvp's search is not one.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  // A variable that is unset gets this default list, while one set to an empty string skips the
  // loop and leaves the name as given.
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // An empty element stands for the current directory: with "/a::/b" the second candidate is
    // "./" plus the name.
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;  // exec fails, and the child exits 127
}

// This process's environment with `extra` ("NAME=value") added, an entry of
// `extra` replacing the inherited variable of its name.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // The '=' is kept in the compared name so that a prefix can't match: "PATH=/x" in `extra`
    // replaces "PATH=/bin" but leaves "PATHEXT=1" alone.
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
      return std::string_view(x).substr(0, x.find('=') + 1) == name;
    });
    if (!replaced) out.emplace_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// Folds a wait status into one number the way a shell does: exit(3) gives 3, death by SIGKILL (9)
// gives 137, by SIGTERM (15) gives 143.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv, const std::filesystem::path& log_file,
                                         const std::vector<std::string>& env) {
  if (argv.empty()) return Error(ErrorKind::kInvalidInput, "no program to start");
  const int log_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) return Error::from_errno(errno).context(fmt::format("Opening {} failed", log_file.string()));
  // execve takes non-const char pointers, so they point into these copies. Neither vector of
  // strings may change once its pointers are collected, or they would dangle.
  std::vector<std::string> args = argv;
  const std::string program = find_program(argv[0]);
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> env_strings = child_environment(env);
  std::vector<char*> cenv;
  for (auto& e : env_strings) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  // Taken before the fork so that the child can tell whether it has already been handed to another
  // parent.
  const pid_t parent = ::getpid();
  // Everything the child touches is prepared above: between fork and exec
  // only async-signal-safe calls are allowed.
  const pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, because close() may overwrite errno.
    int err = errno;
    ::close(log_fd);
    return Error::from_errno(err).context(fmt::format("Starting {} failed", argv[0]));
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent ended before prctl took hold
    ::dup2(log_fd, STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    // Reading standard input gives end of file at once, so a child can't wait on the test's
    // terminal. The extra descriptor is closed with the others below.
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
    // Whatever else the test process holds open without close-on-exec (its
    // runner's output pipe among them) stays with it.
    ::close_range(3, ~0U, 0);
    ::execve(program.c_str(), cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(log_fd);
  return ChildProcess(pid);
}

// The source is left with pid -1, which makes its destructor's stop() a no-op; only one handle may
// own a pid, or the child would be signalled twice.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exit_code_(other.exit_code_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended and reaped before its pid is overwritten. This can block for
    // the default grace period.
    stop();
    pid_ = std::exchange(other.pid_, -1);
    exit_code_ = other.exit_code_;
  }
  return *this;
}

// Polls with WNOHANG, as waitpid has no timeout of its own. After the child is reaped, further
// calls return the stored code immediately.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds bound) {
  if (pid_ <= 0) return exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // ECHILD means the status was already collected elsewhere or is not kept, so the child is gone
    // but its code is unknown and becomes -1.
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      exit_code_ = r == pid_ ? decode_status(status) : -1;
      // A reaped pid can be reused by the kernel for an unrelated process, so it must not be
      // signalled or waited for again.
      pid_ = -1;
      return exit_code_;
    }
    // Checked after the poll, so a bound of 0 still looks once; running() depends on that.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return exit_code_.value_or(-1);
  ::kill(pid_, SIGTERM);
  // With a grace of 0 this is a single look right after SIGTERM, so SIGKILL usually follows at
  // once.
  if (auto code = wait(grace)) return *code;
  ::kill(pid_, SIGKILL);
  // Blocks without a bound, since SIGKILL can't be caught or ignored, and the wait also removes
  // the zombie.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  exit_code_ = decode_status(status);
  pid_ = -1;
  return *exit_code_;
}

bool ChildProcess::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

Result<CommandOutput> run_command(const std::vector<std::string>& argv, const std::filesystem::path& scratch_dir,
                                  std::chrono::milliseconds bound) {
  static std::atomic<int> serial{0};
  // The pid separates test processes sharing a folder and the counter separates calls and threads
  // within one. spawn() appends, so a shared name would mix outputs.
  const auto log = scratch_dir / fmt::format("command-{}-{}.out", ::getpid(), serial++);
  auto child = ChildProcess::spawn(argv, log);
  if (!child.ok()) return std::move(child).error();
  CommandOutput out;
  if (auto code = child->wait(bound)) {
    out.exit_code = *code;
  } else {
    out.timed_out = true;
    // The child is reaped before the log is read. The code tells which signal ended it: 143 for
    // SIGTERM, 137 for SIGKILL, or its own code if it exited by itself.
    out.exit_code = child->stop(std::chrono::milliseconds(0));
  }
  out.output = read_file(log);
  std::error_code ignored;
  std::filesystem::remove(log, ignored);
  return out;
}

}  // namespace vorn::testing
