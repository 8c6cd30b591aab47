/*
 * Polls a file by checksum and broadcasts when the checksum differs from the last one obtained.
 * The watcher and its thread share one state object, which holds the path, the callbacks and a run
 * state. The first watch call moves that state to running and starts the thread; the destructor
 * moves it to stopped and wakes the thread out of its pause. Each poll reads the whole file, so a
 * change is noticed by content and not by file time.
 */
#include "fulmex/src/directory/file_watcher.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <system_error>
#include <unistd.h>

#include "base/log.h"
#include "fulmex/src/directory/directory_thread.h"
#include "fulmex/src/directory/footer.h"
#include "fulmex/src/error/debug_text.h"
#include "text/utf8.h"

namespace fulmex::directory {

namespace fs = std::filesystem;

namespace {

spdlog::logger& logger() { return vorn::base::log::target("fulmex::directory::file_watcher"); }

// watch moves kIdle to kRunning, and back if the thread cannot start; the destructor sets
// kStopped, which ends the loop.
constexpr int kIdle = 0;
constexpr int kRunning = 1;
constexpr int kStopped = 2;

constexpr const char* kThreadName = "thread-fulmex-meta-file-watcher";

std::atomic<int> g_running_threads{0};

// Adds one line, its line end already removed; false when it is not UTF-8.
bool add_line(uint32_t& crc, std::string_view line) {
  if (!vorn::system::text::is_valid_utf8(line)) return false;
  crc = crc32_update(crc, {reinterpret_cast<const uint8_t*>(line.data()), line.size()});
  return true;
}

}  // namespace

std::optional<uint32_t> line_checksum(const fs::path& path,
                                      std::optional<common::IoError>* open_error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (open_error != nullptr) *open_error = common::IoError::from_errno(errno);
    return std::nullopt;
  }
  uint32_t crc = 0;
  std::string line;
  char buffer[8192];
  bool ok = true;
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A read failure gives no checksum but leaves open_error unset, so the poll loop logs
      // nothing for it.
      ok = false;
      break;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n && ok; ++i) {
      if (buffer[i] != '\n') {
        line.push_back(buffer[i]);
        continue;
      }
      // The line is gathered across reads, so a "\r" that ended the previous buffer is still found
      // here, and a character split between two buffers is checked whole. "ab\r\ncd" feeds "ab"
      // and then "cd", the same checksum as "abcd".
      if (!line.empty() && line.back() == '\r') line.pop_back();
      ok = add_line(crc, line);
      line.clear();
    }
  }
  ::close(fd);
  // A last line without "\n" counts too; nothing after a final "\n" is a line.
  if (ok && !line.empty()) ok = add_line(crc, line);
  if (!ok) return std::nullopt;
  return crc;
}

struct FileWatcher::Shared {
  Shared(fs::path p, std::chrono::milliseconds interval)
      : path(std::move(p)), poll_interval(interval) {}

  const fs::path path;
  const std::chrono::milliseconds poll_interval;
  WatchCallbackList callbacks;
  std::atomic<int> state{kIdle};
  // Lets the destructor cut the pause between polls short.
  std::mutex wake_mu;
  std::condition_variable wake;
};

FileWatcher::FileWatcher(fs::path path, std::chrono::milliseconds poll_interval)
    : shared_(std::make_shared<Shared>(std::move(path), poll_interval)) {}

FileWatcher::~FileWatcher() {
  {
    // Storing under the mutex keeps the change from falling between the poller's test of the state
    // and its sleep. Otherwise the notification could be missed and the join would last a full
    // poll interval.
    std::lock_guard lock(shared_->wake_mu);
    shared_->state.store(kStopped);
  }
  shared_->wake.notify_all();
  if (!thread_.joinable()) return;
  if (on_directory_thread() || thread_.get_id() == std::this_thread::get_id()) {
    // The poller may be waiting for this very thread; it holds its own
    // references and ends after its current poll.
    thread_.detach();
  } else {
    thread_.join();
  }
}

Result<WatchSubscription> FileWatcher::watch(WatchCallback callback) {
  // Subscribing before the thread starts lets the very first poll reach this callback.
  WatchSubscription subscription = shared_->callbacks.subscribe(std::move(callback));
  int expected = kIdle;
  // Only the call that swaps kIdle for kRunning starts a thread; others just return their
  // subscription.
  if (!shared_->state.compare_exchange_strong(expected, kRunning)) return subscription;
  // Counted before the start, so the thread's own decrement cannot come first.
  g_running_threads.fetch_add(1);
  try {
    // The thread gets its own shared_ptr, which keeps the state alive if the destructor detaches.
    thread_ = std::thread([shared = shared_] { poll_loop(shared); });
  } catch (const std::system_error& e) {
    g_running_threads.fetch_sub(1);
    shared_->state.store(kIdle);
    return FulmexError::system_error(
        std::string("Failed to spawn meta file watcher thread: ") + e.what());
  }
  return subscription;
}

int FileWatcher::num_running_threads() { return g_running_threads.load(); }

void FileWatcher::poll_loop(const std::shared_ptr<Shared>& shared) {
  enter_directory_thread(kThreadName);
  std::optional<uint32_t> last;
  while (shared->state.load() == kRunning) {
    std::optional<common::IoError> open_error;
    const std::optional<uint32_t> crc = line_checksum(shared->path, &open_error);
    if (open_error) {
      logger().warn("Failed to open meta file {}: {}", path_debug(shared->path),
                    open_error->debug_string());
    }
    // A poll without a checksum leaves the last one in place, so content A, then an unreadable
    // version, then A again broadcasts once.
    if (crc && crc != last) {
      logger().info("Meta file {} was modified", path_debug(shared->path));
      // Recorded before the callbacks run, so a failed broadcast is not repeated for the same
      // content.
      last = crc;
      // Waiting here keeps broadcasts from overlapping; if the file changes several times
      // meanwhile, the next poll sees just the latest content.
      Result<void> called = shared->callbacks.broadcast().wait();
      if (!called.ok()) {
        // Later changes still broadcast: one failing reader must not stop
        // the others from reloading.
        logger().error("Callbacks for meta file {} failed: {}", path_debug(shared->path),
                       called.error().to_string());
      }
    }
    std::unique_lock lock(shared->wake_mu);
    shared->wake.wait_for(lock, shared->poll_interval,
                          [&] { return shared->state.load() != kRunning; });
  }
  logger().debug("thread {} stops watching {}", kThreadName, path_debug(shared->path));
  g_running_threads.fetch_sub(1);
}

}  // namespace fulmex::directory
