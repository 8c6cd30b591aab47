// Heap profiles: a one-shot dump (raw, or post-processed by jeprof under
// perl), a periodic profiling that dumps into a "heap-" folder of its own on
// every tick until it is switched off, the listing of that folder, and the
// profiling switch. Log target "vorn::status_server::profile".
//
// The allocator calls behind the dumps do nothing (alloc_controls.h), so a
// dump is an empty file and the periodic loop writes no file; the operations
// still run their whole course, which the routes and their callers rely on.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace vorn::status_server::profile {

// Blocking (file I/O and perl): call on the blocking pool, or through
// dump_one_heap_profile_on. The dump file is a new ".tmp"+6 characters file
// in the system's temporary folder, removed whatever the outcome.
base::Result<std::string> dump_one_heap_profile(bool use_jeprof, std::string_view output_format);

// dump_one_heap_profile run on `blocking_pool`, so no runtime thread waits
// for the disk or for perl.
boost::asio::awaitable<base::Result<std::string>> dump_one_heap_profile_on(boost::asio::any_io_executor blocking_pool,
                                                                           bool use_jeprof,
                                                                           std::string output_format);

// The whole file. Errors: "open {} fail={}", "read {} fail={}".
base::Result<std::string> read_file(const std::string& path);

// Runs perl (the first absolute "perl" on PATH) on the carried jeprof script,
// fed on standard input, with "--show_bytes", this executable, `path` and
// `output_format`, and returns what it printed. Blocking. `output_format` is
// passed verbatim: callers must pass only fixed flags ("--svg", "--raw",
// "--text", "--collapsed"), never outside text, as jeprof options can run
// other programs.
base::Result<std::string> jeprof_heap_profile(const std::string& path, std::string_view output_format);

// The next item of a ticker: a tick (success), an error (the timer failed),
// or none when the ticker has ended.
using HeapTicker = std::function<boost::asio::awaitable<std::optional<base::Status>>()>;

// Runs one periodic heap profiling until deactivate_heap_profile or a
// failure of the dump loop; holds the profiling permit throughout, so it is
// refused with "Already in Profiling" beside a CPU profile or another
// periodic profiling. `notifier` is called once, when it has started. Its
// "heap-" folder in `store_dir` (mode 0700) is deleted when it ends, also
// when it cannot start.
boost::asio::awaitable<base::Status> activate_heap_profile(HeapTicker ticker, std::string store_dir,
                                                           std::function<void()> notifier);

// Tells the running periodic profiling to stop and deletes its folder; true
// when one was running.
bool deactivate_heap_profile();

// (dump path, local modification time "%Y-%m-%d %H:%M:%S") of every ".heap"
// file in the running periodic profiling's folder, newest first; empty when
// none runs.
base::Result<std::vector<std::pair<std::string, std::string>>> list_heap_profiles();

// On: activate_prof. Off: logs "set_prof_active: already set".
base::Status set_prof_active(bool on);

}  // namespace vorn::status_server::profile
