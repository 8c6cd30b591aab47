#include "testing/threads/thread_names.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "testing/runtime/eventually.h"
#include "thread_runtime/os_thread_name.h"

namespace vorn::testing {
namespace {

struct Thread {
  int id;
  std::string name;
};

// Why `text` can never match a kernel thread name, or "" when it can.
std::string refusal(std::string_view noun, std::string_view text) {
  if (text.size() <= thread_runtime::kOsThreadNameMax) return {};
  std::ostringstream out;
  out << "thread " << noun << " \"" << text << "\" has " << text.size() << " bytes, but the kernel keeps at most "
      << thread_runtime::kOsThreadNameMax << ": ask for the cut name it shows";
  return out.str();
}

// The threads now whose names start with `prefix`, in no order; nullopt (and
// `error`) when the list cannot be read at all.
std::optional<std::vector<Thread>> read_threads(std::string_view prefix, std::string& error) {
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) {
    error = std::string("cannot list /proc/self/task: ") + std::strerror(errno);
    return std::nullopt;
  }
  std::vector<Thread> threads;
  while (const dirent* entry = ::readdir(dir)) {
    Thread t{};
    const char* end = entry->d_name + std::strlen(entry->d_name);
    if (std::from_chars(entry->d_name, end, t.id).ptr != end) continue;  // "." and ".."
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    // A thread that ended after the listing has no name left to read: it is
    // gone, so it is not counted.
    if (!std::getline(comm, t.name)) continue;
    if (t.name.starts_with(prefix)) threads.push_back(std::move(t));
  }
  ::closedir(dir);
  return threads;
}

std::vector<std::string> names_of(const std::vector<Thread>& threads) {
  std::vector<std::string> names;
  names.reserve(threads.size());
  for (const Thread& t : threads) names.push_back(t.name);
  std::sort(names.begin(), names.end());
  return names;
}

// The threads for the public calls; a refused prefix or an unreadable list
// fails the calling test and gives none.
std::vector<Thread> checked_threads(std::string_view noun, std::string_view text) {
  std::string error = refusal(noun, text);
  if (error.empty()) {
    if (auto threads = read_threads(text, error)) return std::move(*threads);
  }
  ADD_FAILURE() << error;
  return {};
}

std::size_t count_named(const std::vector<Thread>& threads, std::string_view name) {
  return static_cast<std::size_t>(
      std::count_if(threads.begin(), threads.end(), [&](const Thread& t) { return t.name == name; }));
}

// "a, b x3, c": sorted names, for a failure message.
std::string listing(const std::vector<std::string>& names) {
  std::ostringstream out;
  for (auto it = names.begin(); it != names.end();) {
    const auto end = std::find_if(it, names.end(), [&](const std::string& n) { return n != *it; });
    if (it != names.begin()) out << ", ";
    out << *it;
    if (end - it > 1) out << " x" << (end - it);
    it = end;
  }
  return out.str();
}

std::string listing_now() {
  std::string error;
  const auto threads = read_threads({}, error);
  return threads ? listing(names_of(*threads)) : error;
}

// Waits for `count` threads named `text` (`exact`) or with `text` as prefix.
::testing::AssertionResult wait_for(bool exact, std::string_view text, std::size_t count,
                                    std::chrono::milliseconds bound) {
  std::string error = refusal(exact ? "name" : "prefix", text);
  if (!error.empty()) return ::testing::AssertionFailure() << error;
  std::size_t seen = 0;
  const bool reached = eventually(
      [&] {
        const auto threads = read_threads(text, error);
        if (!threads) return true;  // nothing to wait for: reported below
        seen = exact ? count_named(*threads, text) : threads->size();
        return seen == count;
      },
      bound);
  if (!error.empty()) return ::testing::AssertionFailure() << error;
  if (reached) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "after " << bound.count() << " ms " << seen << " thread(s) "
                                       << (exact ? "named" : "with prefix") << " \"" << text << "\", wanted "
                                       << count << "; threads now: " << listing_now();
}

// The threads of `threads` whose ids `sorted_ids` does not hold.
std::vector<Thread> not_in(std::vector<Thread> threads, const std::vector<int>& sorted_ids) {
  std::erase_if(threads,
                [&](const Thread& t) { return std::binary_search(sorted_ids.begin(), sorted_ids.end(), t.id); });
  return threads;
}

}  // namespace

std::vector<std::string> thread_names(std::string_view prefix) {
  return names_of(checked_threads("prefix", prefix));
}

std::size_t threads_named(std::string_view name) { return count_named(checked_threads("name", name), name); }

::testing::AssertionResult wait_threads_named(std::string_view name, std::size_t count,
                                              std::chrono::milliseconds bound) {
  return wait_for(true, name, count, bound);
}

::testing::AssertionResult wait_threads_with_prefix(std::string_view prefix, std::size_t count,
                                                    std::chrono::milliseconds bound) {
  return wait_for(false, prefix, count, bound);
}

ThreadSnapshot::ThreadSnapshot() {
  for (const Thread& t : checked_threads("prefix", {})) ids_.push_back(t.id);
  std::sort(ids_.begin(), ids_.end());
}

std::size_t ThreadSnapshot::started_since() const { return not_in(checked_threads("prefix", {}), ids_).size(); }

::testing::AssertionResult ThreadSnapshot::wait_started_since_gone(std::chrono::milliseconds bound) const {
  std::string error;
  std::vector<Thread> left;
  const bool gone = eventually(
      [&] {
        const auto threads = read_threads({}, error);
        if (!threads) return true;  // nothing to wait for: reported below
        left = not_in(*threads, ids_);
        return left.empty();
      },
      bound);
  if (!error.empty()) return ::testing::AssertionFailure() << error;
  if (gone) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "after " << bound.count() << " ms " << left.size()
                                       << " thread(s) started since the snapshot still run: "
                                       << listing(names_of(left));
}

}  // namespace vorn::testing
