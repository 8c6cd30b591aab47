// `FileWatcher`: the thread that polls one file (a directory's meta.json)
// and broadcasts to the registered callbacks when its content changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "fulmex/src/directory/watch.h"
#include "fulmex/src/directory/watch_callback_list.h"
#include "fulmex/src/error/fulmex_error.h"

namespace fulmex::directory {

// The CRC-32 (as zlib computes it) of the file's lines without their line
// ends: a line ends at "\n", and a "\r" just before it is dropped too, so
// contents that differ only in where or how lines break have one checksum.
// Nullopt when the file cannot be opened or read, or a line is not valid
// UTF-8; `open_error` then receives the open failure, if that was it.
std::optional<uint32_t> line_checksum(const std::filesystem::path& path,
                                      std::optional<common::IoError>* open_error = nullptr);

// One per memory-mapped directory, owned by it. The polling thread starts
// with the first `watch` and runs until the watcher is destroyed. Not
// copyable or movable (the thread shares its state).
class FileWatcher {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{500};

  // Watches `path`; nothing starts until the first `watch`. `poll_interval`
  // is the pause between two polls.
  explicit FileWatcher(std::filesystem::path path,
                       std::chrono::milliseconds poll_interval = kPollInterval);
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;
  // Stops the thread: it ends within one poll, plus the callbacks running at
  // that moment. Joins it, except on a thread of the directory layer (a
  // callback may hold the last owner), where it is left to end by itself.
  ~FileWatcher();

  // Registers `callback` (see WatchCallbackList::subscribe) and starts the
  // polling thread if it is not running. The first poll always broadcasts,
  // since no checksum is known yet. Fails with SystemError only when the
  // thread cannot be started; the watcher stays idle then and a later call
  // tries again.
  Result<WatchSubscription> watch(WatchCallback callback);

  // How many polling threads of all watchers are running now (diagnostics
  // and tests).
  static int num_running_threads();

 private:
  struct Shared;
  static void poll_loop(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
  std::thread thread_;  // set once, by the first successful start
};

}  // namespace fulmex::directory
