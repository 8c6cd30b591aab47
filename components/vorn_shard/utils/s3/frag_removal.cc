/*
 * Removes a fragment's stored objects within a time limit and logs the outcome instead of
 * returning it. Both entry points build the removal, fix the names shown in the log, and hand over
 * to one shared runner. The runner spawns the removal and a watchdog side by side, and a shared
 * flag tells it whether the watchdog fired. It joins both tasks before it ends, also when the
 * caller is cancelled, because the removal uses a clock it holds only by reference.
 */
#include "vorn_shard/utils/s3/frag_removal.h"

#include <atomic>
#include <exception>
#include <functional>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "vorn_shard/utils/s3/frag_files.h"
#include "vorn_shard/utils/s3/upload_frag.h"
#include "vorn_system/async/task.h"

namespace vorn::shard::utils::s3 {

namespace {

// Aborts the removal once `limit` has passed, and says so in `fired`.
boost::asio::awaitable<void> cut_off(std::function<void()> abort, std::shared_ptr<std::atomic<bool>> fired,
                                     std::chrono::nanoseconds limit) {
  co_await system::async::steady_clock().sleep(limit);
  // Set before the abort, so that when the removal ends because of it, the runner already finds
  // the flag true.
  fired->store(true);
  abort();
}

// Rounds toward zero: 10 s gives 10000, and 1,500,000 ns gives 1.
long long whole_millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Runs `removal` as a task of its own on the caller's executor, cuts it off
// once it has run for `limit`, and logs its outcome. `shown` names the
// fragment's keys in the lines, `local` its folder when listing it failed.
boost::asio::awaitable<void> remove_within(boost::asio::awaitable<base::Result<FragRemoval>> removal,
                                           std::chrono::nanoseconds limit, const RemovalNote& note,
                                           const std::string& shown, const std::string& local) {
  boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  system::async::JoinHandle<base::Result<FragRemoval>> removing = system::async::spawn(ex, std::move(removal));
  auto fired = std::make_shared<std::atomic<bool>>(false);
  // The watchdog gets only a function that aborts the removal. The handle stays here, where it is
  // needed for the join.
  system::async::JoinHandle<void> watchdog = system::async::spawn(ex, cut_off(removing.abort_fn(), fired, limit));

  std::optional<system::async::JoinResult<base::Result<FragRemoval>>> joined;
  std::exception_ptr aborted;
  try {
    joined.emplace(co_await removing.join());
  } catch (...) {
    // co_await is not allowed inside a catch block, so the exception is kept and the waiting is
    // done after it.
    aborted = std::current_exception();
  }
  // Done on both paths: without it, the join below would wait out the rest of the limit even after
  // a quick removal.
  watchdog.abort();
  if (aborted) {
    // Whoever waited is going: the removal goes with it, but only once it
    // has ended, so that nothing of it outlives the caller.
    removing.abort();
    // Once a coroutine is cancelled, Asio makes its later co_awaits throw by default. Turning
    // cancellation off lets both joins below run to their end.
    co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
    (void)co_await removing.join();
  }
  (void)co_await watchdog.join();
  // Rethrown only after both tasks have ended. Nothing is logged in this case.
  if (aborted) std::rethrow_exception(aborted);

  // This is the outcome of the task itself, which was aborted or threw. An error that the removal
  // returned is handled further down.
  if (!joined->ok()) {
    // The flag is read only when the task failed, so a removal that finishes just as the limit
    // passes is still logged with its real result.
    if (fired->load()) {
      note.log.error("{} could not remove the stored objects of {} within {} ms, some may be left, s3_frag_path={}",
                     note.tracing_id, note.what, whole_millis(limit), shown);
    } else {
      note.log.error("{} could not remove the stored objects of {}, s3_frag_path={}, err={}", note.tracing_id,
                     note.what, shown, joined->error().to_string());
    }
    co_return;
  }
  // The first star opens the optional and the second the join result, which is known to hold a
  // value here.
  base::Result<FragRemoval>& removal_end = **joined;
  if (!removal_end.ok()) {
    note.log.error("{} could not remove the stored objects of {}, frag_path={}, err={}", note.tracing_id, note.what,
                   local, removal_end.error().to_string());
  } else if (removal_end->left.empty()) {
    note.log.info("{} removed the stored objects of {}, s3_frag_path={}, keys={}", note.tracing_id, note.what,
                  removal_end->frag_path, removal_end->removed);
  } else {
    // A partial removal is logged as an error that lists the remaining keys. The error field is
    // optional, hence the fallback text.
    note.log.error("{} could not remove {} objects of {}, s3_frag_path={}, removed={}, left={}, err={}",
                   note.tracing_id, removal_end->left.size(), note.what, removal_end->frag_path, removal_end->removed,
                   format_fnames(removal_end->left),
                   removal_end->error ? removal_end->error->to_string() : "not tried");
  }
}

}  // namespace

boost::asio::awaitable<void> remove_unregistered_frag(UnregisteredFrag frag, system::async::Clock& clock,
                                                      std::chrono::nanoseconds limit, RemovalNote note) {
  // Worked out here only for the log lines, and before the moves below empty the strings it reads.
  base::Result<std::string> s3_path = to_s3_path(frag.key_prefix, frag.local_root, frag.local_frag_path);
  // If the path cannot be mapped to a key, the local folder names the fragment instead.
  const std::string shown = s3_path.ok() ? *s3_path : frag.local_frag_path;
  const std::string local = frag.local_frag_path;
  // An Asio awaitable does not start until it is awaited or spawned, so no request goes out before
  // the runner has taken over.
  boost::asio::awaitable<base::Result<FragRemoval>> removal =
      remove_frag_objects(std::move(frag.client), std::move(frag.bucket), std::move(frag.key_prefix),
                          std::move(frag.local_root), std::move(frag.local_frag_path), std::move(frag.seg_ids), clock);
  // The runner takes the note and both names by reference. They live in this coroutine's frame,
  // which lasts until the await ends.
  co_await remove_within(std::move(removal), limit, note, shown, local);
}

boost::asio::awaitable<void> remove_stored_frag(StoredFrag frag, system::async::Clock& clock,
                                                std::chrono::nanoseconds limit, RemovalNote note) {
  // Copied, because the message is moved into the removal on the next statement.
  const std::string shown = frag.meta.frag_path();
  boost::asio::awaitable<base::Result<FragRemoval>> removal =
      remove_stored_frag_objects(std::move(frag.client), std::move(frag.bucket), std::move(frag.meta), clock);
  // No local folder is involved, so the stored path serves for both names.
  co_await remove_within(std::move(removal), limit, note, shown, shown);
}

}  // namespace vorn::shard::utils::s3
