/*
 * Finds an executable in a search path and runs it with its standard streams on three pipes. The
 * parent's ends become nonblocking, and one poll loop feeds the input and collects both outputs
 * until all three ends are closed. An end's open state is the loop's only progress record, so
 * every finished or failed stream must be closed. Reaping comes after the loop, once the parent's
 * ends are gone. A failed input write is kept inside the outcome, while a failed read, poll or
 * wait replaces the outcome.
 */
#include "status_server/profile/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace vorn::status_server::profile {
namespace {

// Sole owner of a descriptor, with -1 for none; moving leaves the source at -1, so a descriptor is
// closed once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    // The release comes first, so a self-move finds -1 here, closes nothing and puts the same
    // descriptor back.
    reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Both ends are close-on-exec; the copies that dup2 makes on 0, 1 and 2 in the child lose that
// flag and survive the exec.
base::Result<Pipe> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Error::from_errno(errno).context("pipe");
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// The flag belongs to the open file description, and a pipe's two ends have separate ones, so the
// child's ends stay blocking.
void set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Blocks SIGPIPE on this thread while the child's input is written, so that
// a write to a closed pipe fails with EPIPE instead of ending the process.
// A SIGPIPE raised meanwhile stays pending on this thread and is taken off
// before the mask goes back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // Noted before blocking: a SIGPIPE that was already pending is not ours, and the destructor
    // must leave it for its owner.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        // The zero timeout makes this a poll that takes the pending signal without waiting;
        // unblocking with it still pending would deliver it.
        timespec zero{0, 0};
        sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

// Reads until the pipe is empty for now (false) or finished and closed (true). The descriptor must
// be nonblocking, or the read after the last available byte would stall the other streams. A read
// error counts as finished and sets `failure`, keeping the bytes already appended.
bool drain(Fd& fd, std::string& into, std::optional<base::Error>& failure) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) {
      fd.reset();
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    failure = base::Error::from_errno(errno).context("read from the child");
    fd.reset();
    return true;
  }
}

}  // namespace

// The exit code means something only after a normal exit, so a child killed by a signal is ruled
// out first.
bool ChildOutcome::exited_zero() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

base::Result<std::string> find_in_search_path(std::string_view name, std::string_view search_path) {
  size_t pos = 0;
  // For "/a:/b" (size 5) `pos` goes 0, 3, 6 and the loop ends; the last entry sets `end` to the
  // size, which pushes `pos` past it.
  while (pos <= search_path.size()) {
    size_t end = search_path.find(':', pos);
    if (end == std::string_view::npos) end = search_path.size();
    std::string_view dir = search_path.substr(pos, end - pos);
    pos = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = fmt::format("{}/{}", dir, name);
    struct stat st;
    // The regular-file test matters because a directory can also pass the X_OK check.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return base::Error::from_errno(ENOENT);
}

base::Result<ChildOutcome> run_child(const std::string& program, const std::vector<std::string>& args,
                                     std::string_view input, bool* started) {
  if (started != nullptr) *started = false;
  VORN_ASSIGN_OR_RETURN(Pipe in, make_pipe());
  VORN_ASSIGN_OR_RETURN(Pipe out, make_pipe());
  VORN_ASSIGN_OR_RETURN(Pipe err, make_pipe());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  // The three pipes and nothing else: a descriptor opened without
  // close-on-exec by any library (or in the moment before it sets the flag)
  // would otherwise stay with the child, and a listener held by a running
  // jeprof goes on taking connections that nobody serves.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The child starts with default signal handling and an empty mask, whatever
  // this thread blocks or the process ignores.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGPROF);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno. There is no child to reap here,
  // and the pipes close as they go out of scope.
  if (rc != 0) return base::Error::from_errno(rc);
  if (started != nullptr) *started = true;
  // The parent must drop its copies of the child's ends: with a write end still open here, the
  // output reads would never reach end of file, and with the read end open, a write to a gone
  // child would not fail with EPIPE.
  in.read.reset();
  out.write.reset();
  err.write.reset();

  ChildOutcome outcome;
  std::optional<base::Error> failure;
  {
    SigpipeBlock block;
    set_nonblocking(in.write.get());
    set_nonblocking(out.read.get());
    set_nonblocking(err.read.get());
    size_t written = 0;
    // With nothing to write, closing now gives the child end of file at once.
    if (input.empty()) in.write.reset();
    while (in.write.open() || out.read.open() || err.read.open()) {
      pollfd fds[3];
      nfds_t n = 0;
      // Closed ends get no slot, so positions shift: once the input is closed, the output sits at
      // 0 and the error stream at 1. An index of -1 means not polled.
      int in_at = -1, out_at = -1, err_at = -1;
      if (in.write.open()) {
        in_at = static_cast<int>(n);
        fds[n++] = pollfd{in.write.get(), POLLOUT, 0};
      }
      if (out.read.open()) {
        out_at = static_cast<int>(n);
        fds[n++] = pollfd{out.read.get(), POLLIN, 0};
      }
      if (err.read.open()) {
        err_at = static_cast<int>(n);
        fds[n++] = pollfd{err.read.get(), POLLIN, 0};
      }
      if (::poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        failure = base::Error::from_errno(errno).context("poll the child's pipes");
        break;
      }
      // Any event counts, including POLLERR and POLLHUP, which arrive unrequested; the write or
      // read that follows then reports the cause and closes the end.
      if (in_at >= 0 && fds[in_at].revents != 0) {
        while (written < input.size()) {
          ssize_t w = ::write(in.write.get(), input.data() + written, input.size() - written);
          if (w > 0) {
            written += static_cast<size_t>(w);
            continue;
          }
          if (w < 0 && errno == EINTR) continue;
          if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          // This does not end the loop: a child that stops reading early may still have output to
          // collect.
          outcome.input_error = base::Error::from_errno(w < 0 ? errno : EIO)
                                    .context(fmt::format("write to the child's input after {} of {} bytes", written,
                                                         input.size()));
          break;
        }
        if (written == input.size() || outcome.input_error) in.write.reset();
      }
      if (out_at >= 0 && fds[out_at].revents != 0) drain(out.read, outcome.out, failure);
      if (err_at >= 0 && fds[err_at].revents != 0) drain(err.read, outcome.err, failure);
    }
  }
  // After a poll failure these may still be open; closing them keeps a child that waits on a pipe
  // from blocking the wait below forever.
  in.write.reset();
  out.read.reset();
  err.read.reset();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      // An earlier failure is kept, since it is closer to the cause.
      if (!failure) failure = base::Error::from_errno(errno).context("wait for the child");
      break;
    }
  }
  if (failure) return std::move(*failure);
  outcome.wait_status = status;
  return outcome;
}

}  // namespace vorn::status_server::profile
