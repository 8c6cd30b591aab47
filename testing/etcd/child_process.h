// A child process for tests: started with its standard output and error in a
// file, waited for with a bound, and stopped (killed if need be) when the
// handle goes. The child also gets SIGKILL when the thread that started it
// ends, so a crashed test binary leaves no server holding its ports: start
// children from a thread that outlives them (a test's own thread does). It
// inherits no descriptor but its log and /dev/null: a child holding the
// test's output pipe would keep the test runner waiting for its end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace vorn::testing {

class ChildProcess {
 public:
  // Runs `argv` (argv[0] is looked up on PATH; exit code 127 when it is not
  // found) with stdout and stderr appended to `log_file`, in this process's
  // environment with the "NAME=value" entries of `env` added (replacing a
  // variable of the same name).
  static base::Result<ChildProcess> spawn(const std::vector<std::string>& argv,
                                          const std::filesystem::path& log_file,
                                          const std::vector<std::string>& env = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }

  // The exit code (128 + signal number for a signal) once the child has
  // ended, waiting at most `bound`; nullopt while it still runs.
  std::optional<int> wait(std::chrono::milliseconds bound);
  // SIGTERM, at most `grace` for the child to end, then SIGKILL. Returns the
  // exit code; -1 when there was no child.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  bool running();
  pid_t pid() const { return pid_; }

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

struct CommandOutput {
  int exit_code = -1;      // 128 + signal when it was killed
  bool timed_out = false;  // killed because it ran past its bound
  std::string output;      // stdout and stderr together
};

// Runs `argv` to its end, killing it after `bound`; its output goes through
// a file below `scratch_dir`.
base::Result<CommandOutput> run_command(const std::vector<std::string>& argv,
                                        const std::filesystem::path& scratch_dir,
                                        std::chrono::milliseconds bound = std::chrono::seconds(20));

}  // namespace vorn::testing
