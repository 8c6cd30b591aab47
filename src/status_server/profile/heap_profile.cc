/*
 * Takes heap dumps, once or on every tick of a timer, and can pass a single dump through the
 * jeprof script under perl. A one-shot dump goes to a new temporary file that is read back or
 * handed to jeprof and then unlinked. For a periodic run, activate_heap_profile gives a guard a
 * start step, a finish step and a stop future; the start step puts the cancel sender and the dump
 * folder into one process-wide slot. Listing and deactivation reach the run through that slot
 * under its mutex, and emptying it both signals the stop and deletes the folder.
 */
#include "status_server/profile/heap_profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <system_error>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "status_server/profile/alloc_controls.h"
#include "status_server/profile/child_process.h"
#include "status_server/profile/jeprof_script.h"
#include "status_server/profile/profile_guard.h"
#include "text/debug_str.h"
#include "text/utf8.h"
#include "vorn_system/async/oneshot.h"

namespace vorn::status_server::profile {
namespace {

spdlog::logger& logger() { return base::log::target("vorn::status_server::profile"); }

std::string os_error_text(int err) { return base::Error::from_errno(err).to_string(); }

std::string random_suffix() {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, kChars.size() - 1);
  std::string s(6, ' ');
  for (char& c : s) c = kChars[pick(gen)];
  return s;
}

// Tries a fresh random name until one is new; the operating system's
// exclusive creation decides, so two callers never share a name.
template <typename Create>
base::Result<std::string> create_fresh(const std::string& dir, std::string_view prefix, Create create) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string path = fmt::format("{}/{}{}", dir, prefix, random_suffix());
    if (create(path)) return path;
    // create must leave errno set when it returns false. Only a name already taken is worth
    // another try; a missing folder, for example, ends the search at once.
    if (errno != EEXIST) return base::Error::from_errno(errno);
  }
  return base::Error::from_errno(EEXIST);
}

std::string debug_or_invalid(const std::string& bytes) {
  return system::text::debug_quote(system::text::is_valid_utf8(bytes) ? std::string_view(bytes) : "invalid utf8");
}

// The folder of one periodic profiling; releasing it deletes the folder and
// everything in it. remove_all removes symbolic links themselves and never
// follows them, so a link planted in (or as) the folder reaches nothing else.
class DumpFolder {
 public:
  explicit DumpFolder(std::string path) : path_(std::move(path)) {}
  // A plain string move need not leave the source empty. The exchange does, so the moved-from
  // object deletes nothing and the folder has one owner.
  DumpFolder(DumpFolder&& o) noexcept : path_(std::exchange(o.path_, std::string())) {}
  DumpFolder& operator=(DumpFolder&&) = delete;
  DumpFolder(const DumpFolder&) = delete;
  ~DumpFolder() {
    if (path_.empty()) return;
    // A destructor has no way to report a failure, so the overload that fills an error code
    // instead of throwing is used.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

using CancelSender = system::async::OneshotSender<int>;
using CancelReceiver = system::async::OneshotReceiver<int>;

// PROFILE_ACTIVE: the running periodic profiling's cancel sender and folder.
struct ActiveProfile {
  // Members are destroyed in reverse order, so the folder is deleted before the sender's release
  // wakes the stop future.
  CancelSender cancel;
  DumpFolder folder;
};
struct ProfileActive {
  std::mutex mu;
  std::optional<ActiveProfile> slot;
};
ProfileActive& profile_active() {
  // Allocated once and not freed, so the mutex stays usable for threads that still run during
  // static destruction.
  static ProfileActive* p = new ProfileActive();
  return *p;
}

std::string debug_status(const base::Status& s) {
  if (s.ok()) return "Ok(())";
  return fmt::format("Err({})", system::text::debug_quote(s.error().to_string()));
}

boost::asio::awaitable<base::Status> dump_loop(HeapTicker ticker, std::string folder) {
  int n = 0;
  for (;;) {
    std::optional<base::Status> item = co_await ticker();
    if (!item.has_value()) co_return base::Status();
    if (!item->ok()) co_return std::move(*item).error();
    ++n;
    // n is raised first, so the first dump is 000001.heap, and the zero padding keeps names in
    // dump order up to 999999.
    std::string path = fmt::format("{}/{:06d}.heap", folder, n);
    ProfStatus dumped = dump_prof(path);
    if (!dumped.ok()) co_return base::Error(fmt::format("dump_prof, err={}", dumped.error().to_string()));
    logger().info("a heap profile is dumped to {}", path);
  }
}

boost::asio::awaitable<base::Status> cancelled(CancelReceiver rx) {
  // Nothing is ever sent: the sender's release is the signal.
  std::optional<int> ignored = co_await rx.recv();
  (void)ignored;
  co_return base::Status();
}

// Whichever ends first: the cancel (success) or the dump loop (its outcome).
// The other is cancelled at its wait.
StopFuture periodic_stop(CancelReceiver rx, HeapTicker ticker, std::string folder) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Both outcomes have the same type, so the index alone tells them apart: 0 is the cancel, 1 the
  // dump loop.
  std::variant<base::Status, base::Status> first =
      co_await (cancelled(std::move(rx)) || dump_loop(std::move(ticker), std::move(folder)));
  if (first.index() == 0) {
    logger().info("periodical heap profiling is canceled, active {}", false);
    co_return base::Status();
  }
  base::Status res = std::get<1>(std::move(first));
  logger().warn("the heap profiling dump loop shouldn't break, res={}", debug_status(res));
  co_return res;
}

}  // namespace

base::Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error(fmt::format("open {} fail={}", path, os_error_text(errno)));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // An interrupted read goes round the loop again. For any other error the code is saved
      // first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return base::Error(fmt::format("read {} fail={}", path, os_error_text(err)));
    }
  }
  ::close(fd);
  return out;
}

base::Result<std::string> jeprof_heap_profile(const std::string& path, std::string_view output_format) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Error(fmt::format("get current exe path fail, err={} (os error {})", ec.message(), ec.value()));
  std::string bin = system::text::lossy_utf8(exe.native());
  struct stat st;
  // Only for the log line: a missing file does not stop the run here and is left for jeprof to
  // report.
  bool exists = ::stat(path.c_str(), &st) == 0;
  logger().info("using jeprof to process {} bin {} exist {}", path, bin, exists);

  const char* search_path = std::getenv("PATH");
  base::Result<std::string> perl = find_in_search_path("perl", search_path != nullptr ? search_path : "");
  if (!perl.ok()) return base::Error(fmt::format("spawn jeprof fail, err={}", perl.error().to_string()));
  bool started = false;
  // perl reads its program from standard input, so the script needs no file on disk; the arguments
  // after /dev/stdin go to the script.
  base::Result<ChildOutcome> ran = run_child(
      *perl, {"/dev/stdin", "--show_bytes", bin, path, std::string(output_format)}, jeprof_script(), &started);
  if (!ran.ok()) {
    if (!started) return base::Error(fmt::format("spawn jeprof fail, err={}", ran.error().to_string()));
    return base::Error(fmt::format("jeprof, err={}", ran.error().to_string()));
  }
  // A child that quits early can also break the write to its input. Testing the exit status first
  // reports the child's own output, and the input error shows only after a zero exit.
  if (!ran->exited_zero()) {
    return base::Error(fmt::format("jeprof stderr={} stdout={}", debug_or_invalid(ran->err), debug_or_invalid(ran->out)));
  }
  if (ran->input_error) return base::Error(fmt::format("jeprof, err={}", ran->input_error->to_string()));
  return std::move(ran->out);
}

base::Result<std::string> dump_one_heap_profile(bool use_jeprof, std::string_view output_format) {
  logger().info("dump_one_heap_profile, use_jeprof {} output_format {}", use_jeprof, output_format);
  std::error_code ec;
  std::string tmp = std::filesystem::temp_directory_path(ec).native();
  if (ec) return base::Error(fmt::format("create tmp file fail, err={} (os error {})", ec.message(), ec.value()));
  base::Result<std::string> file = create_fresh(tmp, ".tmp", [](const std::string& p) {
    // O_EXCL makes open fail with EEXIST when the name exists, even as a dangling link, and mode
    // 0600 keeps the dump private to the user.
    int fd = ::open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  });
  if (!file.ok()) return base::Error(fmt::format("create tmp file fail, err={}", file.error().to_string()));
  // Unlinks the file on every return below. It refers to the string inside file, so it must be
  // declared after it and is destroyed before it.
  struct Remove {
    const std::string& path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{*file};

  ProfStatus dumped = dump_prof(*file);
  if (!dumped.ok()) return base::Error(fmt::format("dump_prof, err={}", dumped.error().to_string()));
  // The result is built before remove's destructor runs, so the file still exists while it is
  // read.
  if (use_jeprof) return jeprof_heap_profile(*file, output_format);
  return read_file(*file);
}

namespace {

// The job on the pool: a coroutine whose parameters live in its own frame.
boost::asio::awaitable<std::optional<base::Result<std::string>>> dump_job(bool use_jeprof, std::string output_format) {
  co_return dump_one_heap_profile(use_jeprof, output_format);
}

}  // namespace

boost::asio::awaitable<base::Result<std::string>> dump_one_heap_profile_on(boost::asio::any_io_executor blocking_pool,
                                                                           bool use_jeprof,
                                                                           std::string output_format) {
  // Not common::s3::run_blocking: its closure is destroyed twice (seen under
  // ASan), which breaks any closure that owns a string or a shared pointer.
  std::optional<base::Result<std::string>> out = co_await boost::asio::co_spawn(
      blocking_pool, dump_job(use_jeprof, std::move(output_format)), boost::asio::use_awaitable);
  co_return std::move(*out);
}

boost::asio::awaitable<base::Status> activate_heap_profile(HeapTicker ticker, std::string store_dir,
                                                           std::function<void()> notifier) {
  auto [tx, rx] = system::async::oneshot<int>();
  base::Result<std::string> made = create_fresh(store_dir, "heap-", [](const std::string& p) {
    return ::mkdir(p.c_str(), 0700) == 0;
  });
  if (!made.ok()) co_return base::Error(fmt::format("create temp directory, err={}", made.error().to_string()));
  // Owned here until the start step hands them to PROFILE_ACTIVE; released
  // here (deleting the folder) when the profiling cannot start.
  std::optional<CancelSender> cancel(std::move(tx));
  std::optional<DumpFolder> folder;
  folder.emplace(*made);

  using Guard = ProfileGuard<std::monostate, std::monostate>;
  auto start = [&]() -> base::Result<std::monostate> {
    // The lock lasts to the end of this step, so notifier must not call deactivate_heap_profile or
    // list_heap_profiles, which take the same non-recursive mutex.
    std::lock_guard lock(profile_active().mu);
    ProfStatus on = activate_prof();
    if (!on.ok()) return base::Error(fmt::format("activate_prof, err={}", on.error().to_string()));
    // Reached only after activation has succeeded; on failure the slot stays empty and the folder
    // remains with this coroutine for deletion.
    profile_active().slot.emplace(ActiveProfile{std::move(*cancel), std::move(*folder)});
    cancel.reset();
    folder.reset();
    if (notifier) notifier();
    logger().info("periodical heap profiling is started, has_active {}", false);
    return std::monostate{};
  };
  auto finish = [](std::monostate) -> base::Result<std::monostate> {
    // After a cancel the slot is already empty and this does nothing. When the dump loop ended by
    // itself, this call empties the slot and deletes the folder.
    deactivate_heap_profile();
    logger().info("disable prof.active after periodical heap profiling");
    ProfStatus off = deactivate_prof();
    if (!off.ok()) return base::Error(fmt::format("deactivate_prof, err={}", off.error().to_string()));
    return std::monostate{};
  };
  // made keeps its own copy of the path, so it can still be read here for the dump loop, whoever
  // owns the folder object.
  base::Result<Guard> guard = Guard::make(start, finish, periodic_stop(std::move(rx), std::move(ticker), *made));
  if (!guard.ok()) {
    // These still hold their values if the start step was refused or failed, and resetting folder
    // deletes the directory made above.
    cancel.reset();
    folder.reset();
    co_return std::move(guard).error();
  }
  base::Result<std::monostate> done = co_await Guard::run(std::move(guard).value());
  if (!done.ok()) co_return std::move(done).error();
  co_return base::Status();
}

bool deactivate_heap_profile() {
  std::lock_guard lock(profile_active().mu);
  bool was = profile_active().slot.has_value();
  // Released under the lock: the cancel completes the stop future's wait and
  // the folder goes with every dump in it.
  profile_active().slot.reset();
  return was;
}

base::Result<std::vector<std::pair<std::string, std::string>>> list_heap_profiles() {
  std::string folder;
  {
    // The lock covers only the copy of the path, so reading the directory holds up no start or
    // stop. A folder deleted in between gives the read dir error.
    std::lock_guard lock(profile_active().mu);
    if (!profile_active().slot) return std::vector<std::pair<std::string, std::string>>{};
    folder = profile_active().slot->folder.path();
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return base::Error(fmt::format("read dir fail, err={} (os error {})", ec.message(), ec.value()));
  std::vector<std::pair<std::string, std::string>> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string path = (std::filesystem::path(folder) / it->path().filename()).native();
    if (!path.ends_with(".heap")) continue;
    // An entry gone meanwhile (a deactivation deleting the folder) is skipped.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;
    tm local{};
    time_t secs = st.st_mtim.tv_sec;
    if (localtime_r(&secs, &local) == nullptr) continue;
    char text[64];
    size_t n = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    out.emplace_back(std::move(path), std::string(text, n));
  }
  // With fixed widths and the largest unit first, text order follows the local clock: 09:59:59
  // sorts before 10:00:00 on the same day. Entries of the same second keep their directory order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  logger().info("list_heap_profiles gets {} items", out.size());
  return out;
}

base::Status set_prof_active(bool on) {
  if (on) {
    ProfStatus r = activate_prof();
    if (!r.ok()) return base::Error(fmt::format("activate_prof, err={}", r.error().to_string()));
    return {};
  }
  // Switching off only logs and reports success; deactivate_prof is called by the finish step of a
  // periodic run.
  logger().info("set_prof_active: already set");
  return {};
}

}  // namespace vorn::status_server::profile
