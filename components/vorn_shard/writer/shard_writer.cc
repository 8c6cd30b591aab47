/*
 * Starts, watches and ends the tasks of one shard. Task failures and a halt are kept in the shared
 * ShardState under its mutex, and the writer's status adds to them whether the reader still runs.
 * shutdown follows the direction of the data: first the reader, then the fragment writer, then the
 * uploader, while a side task logs what is still open.
 */
#include "vorn_shard/writer/shard_writer.h"

#include <utility>

#include "base/log.h"
#include "vorn_shard/utils/s3/frag_files.h"

namespace vorn::shard::writer {

namespace {

spdlog::logger& shard_log() { return base::log::target(kShardWriterTarget); }

// The fragment-writer task's body: the loop, and its one error line.
boost::asio::awaitable<base::Status> frag_writer_body(CDCLogFragWriter writer, std::shared_ptr<ShardState> state) {
  // writer and state are parameters by value, so the coroutine's frame owns them and does not
  // depend on the spawning caller.
  base::Status result = co_await writer.run();
  // Both channel ends go now, not whenever the task's frame is freed: the
  // reader's sends then fail, and the uploader sees its input close.
  { CDCLogFragWriter ended = std::move(writer); }
  if (!result.ok()) {
    const std::string text = result.error().to_string();
    shard_log().error("shard writer error {}", text);
    state->record_failure("cdc_log_frag_writer", text);
  }
  co_return result;
}

// Says, every `interval` until aborted, what a waiting shutdown waits for:
// a hang on an unreachable object store or meta service shows in the log.
boost::asio::awaitable<void> shutdown_progress(std::shared_ptr<ShardState> state, system::async::Clock* clock,
                                               std::chrono::nanoseconds interval, uint64_t shard_id) {
  for (;;) {
    co_await clock->sleep(interval);
    const ShardWriterStatus s = state->status();
    // The counters are loaded one after the other, so a registration in between can make the
    // second one larger. The unsigned difference would then wrap to a huge number, hence the zero.
    const uint64_t unregistered =
        s.frags_handed_over > s.frags_registered ? s.frags_handed_over - s.frags_registered : 0;
    shard_log().info("Shutdown still waiting: shard_id={}, fragments handed over={}, still unregistered={}", shard_id,
                     s.frags_handed_over, unregistered);
  }
}

}  // namespace

std::string_view shard_health_text(ShardHealth health) {
  return health == ShardHealth::kRunning ? "running" : "degraded";
}

void ShardState::record_failure(std::string_view task, std::string error) {
  std::lock_guard lock(mu_);
  if (!failed_task_.empty()) return;
  failed_task_ = std::string(task);
  first_error_ = std::move(error);
}

void ShardState::halt(std::string_view event, const base::Error& cause) {
  std::function<void()> abort;
  {
    std::lock_guard lock(mu_);
    // Setting the flag under the mutex settles the race with set_reader_abort. Either the abort
    // was stored before and is taken here, or that call finds the flag raised and aborts the
    // reader itself.
    if (halted_->exchange(true)) return;
    abort = std::move(abort_reader_);
  }
  shard_log().warn("{} {}: the shard stops reading and indexing until it is removed, err={}", tracing_id_, event,
                   cause.to_string());
  // Runs after the lock is released, so the callback can't deadlock on this state's mutex. It is
  // empty when no abort has been given yet.
  if (abort) abort();
}

void ShardState::set_reader_abort(std::function<void()> abort) {
  {
    std::lock_guard lock(mu_);
    if (!halted_->load()) {
      abort_reader_ = std::move(abort);
      return;
    }
  }
  abort();
}

ShardWriterStatus ShardState::status() const {
  ShardWriterStatus s;
  s.shard_id = shard_id_;
  s.tracing_id = tracing_id_;
  s.frags_handed_over = counters_.frags_handed_over.load();
  s.frags_registered = counters_.frags_registered.load();
  s.frag_path_failures = counters_.frag_path_failures.load();
  std::lock_guard lock(mu_);
  if (!failed_task_.empty()) {
    s.health = ShardHealth::kDegraded;
    s.failed_task = failed_task_;
    s.first_error = first_error_;
  }
  return s;
}

system::async::JoinHandle<void> ShardWriter::start_cdc_log_reader(const boost::asio::any_io_executor& ex,
                                                                   cdc::CDCLogReader reader) {
  return system::async::spawn(ex, cdc::CDCLogReader::run(std::move(reader)));
}

system::async::JoinHandle<base::Status> ShardWriter::spawn_frag_writer_task(const boost::asio::any_io_executor& ex,
                                                                             CDCLogFragWriter writer,
                                                                             std::shared_ptr<ShardState> state) {
  return system::async::spawn(ex, frag_writer_body(std::move(writer), std::move(state)));
}

std::string ShardWriter::tracing_id() const {
  return utils::s3::shard_tracing_id(shard_meta_.table_id, shard_meta_.index_id, shard_meta_.shard_id);
}

ShardWriterStatus ShardWriter::status() const {
  ShardWriterStatus s = state_->status();
  s.reading = !cdc_log_reader_handle_.is_finished();
  // In normal mode the reader runs until shutdown: one that has ended has
  // panicked, and the shard reads nothing more.
  if (s.health == ShardHealth::kRunning && !oneshot_ && cdc_log_reader_handle_.is_finished()) {
    // Written only into the returned copy, not into the shared state. A recorded failure takes
    // precedence, because a halt ends the reader as well and its cause is the more useful text.
    s.health = ShardHealth::kDegraded;
    s.failed_task = "cdc_log_reader";
    s.first_error = "the reader task has ended";
  }
  return s;
}

// The coroutine works on this object's members, so the ShardWriter has to stay alive until the
// coroutine has completed.
boost::asio::awaitable<void> ShardWriter::shutdown() && {
  const uint64_t shard_id = shard_meta_.shard_id;
  auto& log = shard_log();
  // Started before the first wait, so that a hang in whichever step below gets logged.
  system::async::JoinHandle<void> progress = system::async::spawn(
      rt_.executor, shutdown_progress(state_, rt_.clock, rt_.shutdown_progress_interval, shard_id));

  if (oneshot_) {
    log.info("Oneshot mode, waiting for cdc_log_reader to finish: shard_id={}", shard_id);
  } else {
    cdc_log_reader_handle_.abort();
    log.info("Aborted cdc_log_reader: shard_id={}", shard_id);
  }
  system::async::JoinResult<void> reader = co_await cdc_log_reader_handle_.join();
  if (!reader.ok()) {
    log.error("cdc_log_reader err={}, shard_id={}", reader.error().to_string(), shard_id);
  } else {
    log.info("cdc_log_reader finished: shard_id={}", shard_id);
  }

  // A join error means the task gave no status at all. An error status it returned arrives inside
  // an ok result, and frag_writer_body has already logged and recorded that one.
  system::async::JoinResult<base::Status> frag_writer = co_await cdc_log_frag_writer_handle_.join();
  if (!frag_writer.ok()) {
    state_->record_failure("cdc_log_frag_writer", frag_writer.error().to_string());
    log.error("cdc_log_frag_writer err={}, shard_id={}", frag_writer.error().to_string(), shard_id);
  } else {
    log.info("cdc_log_frag_writer finished: shard_id={}", shard_id);
  }

  // Comes after the fragment writer's end, since until then that task can still hand over a last
  // fragment.
  co_await frag_uploader_->shutdown();

  // The progress loop has no end of its own, so joining it without the abort would wait forever.
  progress.abort();
  system::async::JoinResult<void> stopped = co_await progress.join();
  (void)stopped;
}

}  // namespace vorn::shard::writer
