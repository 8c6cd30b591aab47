#include "vorn_shard/writer/cdc_log_frag_writer.h"

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/log.h"
#include "vorn_shard/utils/metrics/metrics.h"
#include "vorn_shard/utils/s3/frag_files.h"
#include "vorn_shard/writer/finalize_task.h"
#include "vorn_system/async/select.h"
#include "vorn_system/async/ticker.h"

namespace vorn::shard::writer {

namespace {

spdlog::logger& frag_writer_log() { return base::log::target(kCDCLogFragWriterTarget); }

base::Error none_open(const std::string& tracing_id) {
  return base::Error(base::ErrorKind::kInternal, fmt::format("{} current_frag_writer is none", tracing_id));
}

constexpr double kMiB = 1024.0 * 1024.0;

// Rows between the prefetch of a handle's slot and its insert: enough for
// the load to arrive while the rows before it are added.
constexpr std::size_t kHandlePrefetchAhead = 4;

}  // namespace

std::string_view cut_reason_text(CutReason reason) {
  return reason == CutReason::kSizeLimit ? "size_limit" : "timeout";
}

uint64_t whole_ms(std::chrono::nanoseconds d) {
  if (d < std::chrono::nanoseconds::zero()) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = d - secs;
  return static_cast<uint64_t>(secs.count()) * 1000 + static_cast<uint64_t>(nanos.count()) / 1'000'000;
}

std::optional<CutReason> cut_rule(uint64_t doc_count, uint64_t doc_size, std::chrono::nanoseconds age,
                                  uint64_t size_limit, std::chrono::nanoseconds interval) {
  if (doc_count == 0) return std::nullopt;
  if (doc_size >= size_limit) return CutReason::kSizeLimit;
  if (age >= interval) return CutReason::kTimeout;
  return std::nullopt;
}

CDCLogFragWriter::CDCLogFragWriter(config::FragWriterConfig config, utils::ShardMeta shard_meta,
                                   utils::schema::IndexMeta index_meta, fulmex::schema::Schema schema,
                                   std::shared_ptr<const utils::frag_id::FragPathGenerator> paths,
                                   system::async::Receiver<Entry> cdc_receiver,
                                   system::async::Sender<FragWriter> frag_sender, DocFields fields,
                                   system::async::Clock& clock, std::shared_ptr<PipelineCounters> counters)
    : config_(std::move(config)),
      shard_meta_(std::move(shard_meta)),
      index_meta_(std::move(index_meta)),
      tracing_id_(utils::s3::shard_tracing_id(shard_meta_.table_id, shard_meta_.index_id, shard_meta_.shard_id)),
      schema_(std::move(schema)),
      fields_(std::make_shared<const DocFields>(std::move(fields))),
      paths_(std::move(paths)),
      cdc_receiver_(std::move(cdc_receiver)),
      frag_sender_(std::move(frag_sender)),
      clock_(&clock),
      counters_(std::move(counters)) {}

boost::asio::awaitable<base::Result<CDCLogFragWriter>> CDCLogFragWriter::create(
    config::FragWriterConfig config, utils::ShardMeta shard_meta, utils::schema::IndexMeta index_meta,
    std::shared_ptr<const utils::frag_id::FragPathGenerator> paths, system::async::Receiver<Entry> cdc_receiver,
    system::async::Sender<FragWriter> frag_sender, system::async::Clock& clock,
    std::shared_ptr<PipelineCounters> counters, std::shared_ptr<system::async::BlockingPool> finalize_pool) {
  base::Result<fulmex::schema::Schema> schema = index_meta.build_index_schema();
  if (!schema.ok()) co_return std::move(schema).error();
  base::Result<DocFields> fields =
      DocFields::resolve(*schema, index_meta.index_columns(), index_meta.pk_columns());
  if (!fields.ok()) co_return std::move(fields).error();
  const int64_t table_id = shard_meta.table_id;
  const int64_t index_id = shard_meta.index_id;
  base::Result<std::string> path = co_await paths->new_path(table_id, index_id);
  if (!path.ok()) co_return std::move(path).error();
  std::string last_file = shard_meta.cdc_s3_last_file;
  CDCLogFragWriter writer(std::move(config), std::move(shard_meta), std::move(index_meta), std::move(*schema),
                          std::move(paths), std::move(cdc_receiver), std::move(frag_sender), std::move(*fields),
                          clock, std::move(counters));
  writer.finalize_pool_ = std::move(finalize_pool);
  base::Result<FragWriter> first = writer.build_frag(std::move(*path), std::move(last_file));
  if (!first.ok()) co_return std::move(first).error();
  writer.current_.emplace(std::move(*first));
  co_return writer;
}

base::Result<FragWriter> CDCLogFragWriter::build_frag(std::string frag_path, std::string last_file) const {
  return FragWriterBuilder()
      .local_data_path(config_.local_data_path)
      .frag_path(std::move(frag_path))
      .schema(schema_)
      .index_num_threads(static_cast<size_t>(config_.index_num_threads))
      .index_mem_budget(config_.index_mem_budget.bytes())
      .is_base(false)
      .cdc_s3_last_file(std::move(last_file))
      .build();
}

void CDCLogFragWriter::time_stages(std::shared_ptr<utils::metrics::StageTimes> stages) {
  stages_ = std::move(stages);
  if (current_) current_->time_stages(stages_);
}

boost::asio::awaitable<base::Status> CDCLogFragWriter::run() {
  using utils::metrics::StageTimes;
  system::async::Ticker ticker(*clock_, kSwitchTickPeriod);
  for (;;) {
    utils::metrics::StageSpan waits(stages_.get(), StageTimes::kWriterWaitsReader);
    system::async::Selected<Entry> next = co_await system::async::select_entry_or_tick(cdc_receiver_, ticker);
    waits.stop();
    // Busy: the rest of this turn of the loop, less the engine's intake and
    // the cuts, which count apart.
    utils::metrics::StageSpan busy(stages_.get(), StageTimes::kWriterBusy,
                                   {StageTimes::kEngineIntake, StageTimes::kWriterCuts});
    if (halted()) co_return co_await drop_after_halt();
    if (std::holds_alternative<system::async::Tick>(next)) {
      base::Status switched = co_await try_switch_frag_writer();
      if (!switched.ok()) co_return switched;
      continue;
    }
    if (std::holds_alternative<system::async::ChannelClosed>(next)) {
      base::Result<FragWriter> last = take_frag_writer();
      if (!last.ok()) co_return std::move(last).error();
      if (last->doc_count() == 0) co_return base::ok_status();
      base::Status sent = co_await hand_over(std::move(*last));
      co_return sent;
    }
    Entry entry = std::move(std::get<0>(next));
    if (auto* finished = std::get_if<cdc::CDCLogFinished>(&entry)) {
      // Only the watermark moves: a finished object neither forces nor
      // delays a cut.
      if (current_) current_->set_cdc_s3_last_file(std::move(finished->file_name));
      continue;
    }
    // Each record of a run is added and checked for a cut on its own, as if
    // it had come alone.
    cdc::CDCLogRun& run = std::get<0>(entry);
    std::vector<cdc::CDCLog>& logs = run.logs;
    // The handle set's slot of a row a few ahead, so that its miss overlaps
    // the work on the rows before it.
    auto prefetch = [&](std::size_t at) {
      if (at >= logs.size() || !current_) return;
      if (const auto& handle = logs[at].handle()) current_->prefetch_handle(handle->bytes());
    };
    for (std::size_t i = 0; i < kHandlePrefetchAhead; ++i) prefetch(i);
    for (std::size_t i = 0; i < logs.size(); ++i) {
      cdc::CDCLog& log = logs[i];
      if (halted()) co_return co_await drop_after_halt();
      prefetch(i + kHandlePrefetchAhead);
      base::Status added = add_cdc_doc(log);
      if (!added.ok()) co_return added;
      // Once its last record is added, what the run held has moved into the
      // open fragment (its documents: a record whose document was built
      // ahead keeps nothing else, any other keeps its line and rows only
      // until this turn ends), where the size cut and the one finalize at a
      // time bound it. So the run's room goes back to the reader now, not
      // after a cut below, which may wait for a finalize or the uploader
      // for long.
      if (i + 1 == logs.size()) run.credit.release();
      if (!cut_due()) continue;
      base::Status switched = co_await cut_now();
      if (!switched.ok()) co_return switched;
    }
  }
}

boost::asio::awaitable<base::Status> CDCLogFragWriter::drop_after_halt() {
  if (!current_) co_return base::ok_status();
  auto frag = std::make_shared<FragWriter>(std::move(*current_));
  current_.reset();
  current_start_.reset();
  frag_writer_log().warn("{} dropped the open fragment, which cannot be registered, frag_path={}, docs={}",
                         tracing_id_, frag->frag_path(), frag->doc_count());
  auto drop = [frag] {
    base::Status removed = frag->discard();
    if (!removed.ok()) {
      frag_writer_log().error("Remove {} failed, err={}", frag->frag_path(), removed.error().message());
    }
  };
  if (!finalize_pool_) {
    drop();
    co_return base::ok_status();
  }
  system::async::JoinHandle<void> dropping = finalize_pool_->spawn(std::move(drop));
  (void)co_await system::async::join_through_abort(dropping);
  co_return base::ok_status();
}

base::Status CDCLogFragWriter::add_cdc_doc(const cdc::CDCLog& log) { return add_doc(log, std::nullopt); }

base::Status CDCLogFragWriter::add_cdc_doc(cdc::CDCLog& log) { return add_doc(log, log.take_document()); }

base::Status CDCLogFragWriter::add_doc(const cdc::CDCLog& log, std::optional<base::Result<FulmexDoc>> built) {
  if (!current_) return none_open(tracing_id_);
  const std::optional<utils::handle::Handle>& handle = log.handle();
  if (!handle) return log.error("Handle not found");
  const std::optional<uint64_t>& version = log.version();
  if (!version) return log.error("Failed to get version");
  // A document the reader built ahead is the one this call would build: the
  // same record, the same fields (doc_fields()).
  base::Result<FulmexDoc> doc = built ? std::move(*built) : FulmexDoc::create(handle->bytes(), *version, log, *fields_);
  if (!doc.ok()) return std::move(doc).error();
  const uint64_t before = current_->doc_count();
  base::Status added = current_->add_fulmex_doc(std::move(*doc));
  if (!added.ok()) return added;
  // The age counts from the first accepted event, on the writer's own
  // monotonic clock.
  if (before == 0 && current_->doc_count() > 0) current_start_ = clock_->now();
  return base::ok_status();
}

std::chrono::nanoseconds CDCLogFragWriter::current_age() const {
  if (!current_start_) return std::chrono::nanoseconds::zero();
  return clock_->elapsed_since(*current_start_);
}

bool CDCLogFragWriter::need_switch_frag_writer() {
  if (!current_) return false;
  const FragWriter& frag = *current_;
  const std::chrono::nanoseconds age = current_age();
  const uint64_t size_limit = config_.index_flush_size_limit.bytes();
  const std::chrono::nanoseconds interval = config_.index_flush_interval.as_nanos();
  std::optional<CutReason> reason = cut_rule(frag.doc_count(), frag.doc_size(), age, size_limit, interval);
  if (!reason) return false;
  const uint64_t age_ms = whole_ms(age);
  utils::metrics::frag_operation_latency(*reason == CutReason::kSizeLimit ? utils::metrics::FragLatency::kWriteSizeLimit
                                                                         : utils::metrics::FragLatency::kWriteTimeout)
      .observe(static_cast<double>(age_ms));
  frag_writer_log().info(
      "{} switch trigger by {}, frag_path={}, watermark={}, stats: docs={}, bytes={:.2f}/{:.2f}MiB, elapsed={}/{}ms.",
      tracing_id_, cut_reason_text(*reason), frag.frag_path(), frag.cdc_s3_last_file(), frag.doc_count(),
      static_cast<double>(frag.doc_size()) / kMiB, static_cast<double>(size_limit) / kMiB, age_ms,
      whole_ms(interval));
  return true;
}

bool CDCLogFragWriter::cut_due() {
  if (cut_pending_) return !(path_retry_at_ && clock_->now() < *path_retry_at_);
  if (!need_switch_frag_writer()) return false;
  cut_pending_ = true;
  return true;
}

boost::asio::awaitable<base::Status> CDCLogFragWriter::try_switch_frag_writer() {
  if (!cut_due()) co_return base::ok_status();
  base::Status cut = co_await cut_now();
  co_return cut;
}

boost::asio::awaitable<base::Status> CDCLogFragWriter::cut_now() {
  // The last run's hand-over to the engine inside a cut counts as intake.
  utils::metrics::StageSpan cutting(stages_.get(), utils::metrics::StageTimes::kWriterCuts,
                                    {utils::metrics::StageTimes::kEngineIntake});
  // Before the next engine writer is built: the shard then never holds more
  // than the open one and the one finalizing.
  co_await wait_previous_finalize();
  base::Result<std::optional<FragWriter>> old = co_await switch_frag_writer();
  if (!old.ok()) co_return std::move(old).error();
  if (!*old) co_return base::ok_status();  // no path yet: the fragment stays open
  cut_pending_ = false;
  base::Status sent = co_await hand_over(std::move(**old));
  co_return sent;
}

boost::asio::awaitable<void> CDCLogFragWriter::wait_previous_finalize() {
  if (!previous_finalize_) co_return;
  // A value or a sender dropped unsent: either way the job is over.
  std::optional<bool> ended = co_await previous_finalize_->recv();
  (void)ended;
  previous_finalize_.reset();
}

boost::asio::awaitable<base::Status> CDCLogFragWriter::hand_over(FragWriter frag) {
  docs_handed_over_ += frag.doc_count();
  if (finalize_pool_) {
    auto [done_tx, done_rx] = system::async::oneshot<bool>();
    start_finalize(*finalize_pool_, frag, std::move(done_tx), stages_);
    previous_finalize_.emplace(std::move(done_rx));
  }
  auto sent = co_await frag_sender_.send(std::move(frag));
  if (!sent.ok()) {
    co_return base::Error(base::ErrorKind::kInternal,
                          fmt::format("{} failed to send the fragment to the uploader: channel closed", tracing_id_));
  }
  if (counters_) counters_->frags_handed_over.fetch_add(1);
  if (stages_) {
    auto& log = base::log::target(utils::metrics::kStageTimesTarget);
    if (log.should_log(spdlog::level::debug)) {
      log.debug("{} stages after docs={} (ms): {}", tracing_id_, docs_handed_over_, stages_->text());
    }
  }
  co_return base::ok_status();
}

boost::asio::awaitable<base::Result<std::optional<FragWriter>>> CDCLogFragWriter::switch_frag_writer() {
  if (!current_) co_return none_open(tracing_id_);
  // The path comes first, while the old fragment is still open: without one
  // the cut is put off and the fragment keeps its rows.
  base::Result<std::string> path = co_await paths_->new_path(shard_meta_.table_id, shard_meta_.index_id);
  if (!path.ok()) {
    ++path_failures_;
    if (counters_) counters_->frag_path_failures.fetch_add(1);
    const std::chrono::milliseconds wait = path_backoff_;
    path_retry_at_ = clock_->now() + wait;
    path_backoff_ = std::min(path_backoff_ * 2, kPathRetryMax);
    frag_writer_log().warn(
        "{} new fragment path failed, keeping frag_path={} open with docs={} and retrying in {}ms, failures={}, "
        "err={}",
        tracing_id_, current_->frag_path(), current_->doc_count(), wait.count(), path_failures_,
        path.error().to_string());
    co_return std::optional<FragWriter>{};
  }
  if (path_failures_ > 0) {
    frag_writer_log().info("{} new fragment path taken after failures={}, frag_path={}", tracing_id_, path_failures_,
                           *path);
  }
  path_retry_at_.reset();
  path_backoff_ = kPathRetryFirst;
  path_failures_ = 0;
  base::Result<FragWriter> next = build_frag(std::move(*path), current_->cdc_s3_last_file());
  if (!next.ok()) co_return std::move(next).error();
  next->time_stages(stages_);
  base::Result<FragWriter> old = take_frag_writer();
  if (!old.ok()) co_return std::move(old).error();
  current_.emplace(std::move(*next));
  co_return std::optional<FragWriter>(std::move(*old));
}

base::Result<FragWriter> CDCLogFragWriter::take_frag_writer() {
  if (!current_) return none_open(tracing_id_);
  FragWriter frag = std::move(*current_);
  current_.reset();
  current_start_.reset();
  return frag;
}

}  // namespace vorn::shard::writer
