// One child program with all three standard streams piped: its input is
// written while both outputs are drained, in one poll loop on the calling
// thread, so no pipe can block another. Blocking: call on the blocking pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace vorn::status_server::profile {

// The absolute path of the executable `name` in the colon-separated
// `search_path`. Empty and relative entries are skipped: they would resolve
// against whatever the current folder is. Fails with ENOENT when absent.
base::Result<std::string> find_in_search_path(std::string_view name, std::string_view search_path);

struct ChildOutcome {
  int wait_status = 0;  // as waitpid gives it
  std::string out;
  std::string err;
  // Set when the input could not be written whole (the child closed its
  // input early: a broken pipe, reported here and never as SIGPIPE).
  std::optional<base::Error> input_error;

  bool exited_zero() const;
};

// Starts `program` (an absolute path) with `args` (argv[1..]) and the
// process's environment, writes `input` to its standard input and closes it,
// reads both outputs to their ends and waits for the child to end. Fails
// when the child cannot be started (the spawn's error number; `started`
// false) or a pipe fails later (`started` true); the child is always reaped.
base::Result<ChildOutcome> run_child(const std::string& program, const std::vector<std::string>& args,
                                     std::string_view input, bool* started = nullptr);

}  // namespace vorn::status_server::profile
