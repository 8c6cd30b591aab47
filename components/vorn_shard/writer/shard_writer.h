// `ShardWriter`: the running pipeline of one shard. It wires the CDC log
// reader, the CDC log fragment writer and the fragment uploader together
// through two bounded channels of 100 entries and starts their tasks; it
// keeps only the shard's description, the join handles and a small shared
// status that the tasks update when they end.
//
// Shutdown aborts the reader (or, in oneshot mode, waits for it), waits for
// the fragment writer to drain and hand over its last non-empty fragment,
// then waits until the uploader has uploaded and registered every fragment.
// Both are retried without limit, so a shutdown waits as long as object
// storage or the meta service stays away; while it waits it logs, every
// `shutdown_progress_interval`, how many fragments are still unregistered.
//
// Status: a shard is running until one of its tasks has ended with an
// error; it is then degraded, with the task's name and its first error,
// until it is removed. Nothing restarts a task.
//
// Worst case per shard while registration or the object store is stuck
// (the uploader's own accounting, frag_uploader.h): about 102 fragments
// queued in the uploader (finalized, their local folders kept while their
// upload retries) plus up to 100 cut fragments in the fragment channel and
// the open one. A cut starts its fragment's finalize at once and waits for
// the previous cut's to end first (cdc_log_frag_writer.h), so at most two of
// them keep a live index writer: the open fragment and the one finalizing,
// each with `index_num_threads` indexing threads, as many document-store
// compressor threads, the finalize helper, the segment updater and 4 merge
// threads (a fragment's directory starts no file watcher), and up to
// `index_mem_budget` bytes of arena. The others hold their closed folders
// on disk and their handle sets in memory. That is at most
// 2 * (2 * index_num_threads + 6) threads and about 2 * index_mem_budget
// bytes of arena per shard however long the outage lasts
// (bench/shard_writer_bench.cc measures it), plus the meta client's gRPC
// channel, the rows waiting in the reader and the CDC channel, and the
// text of the CDC objects the reader holds: at most cdc::kObjectsHeldBytes
// (16 MiB) together, the one arriving included, or one larger object alone
// (objects of a few MiB: the one being handled, one fetched ahead and one
// arriving). The waiting rows are bounded in bytes
// whatever their size: at most 100 queued CDC entries (runs of at most
// cdc::kMaxRunRecords rows and cdc::kMaxRunTextBytes (256 KiB) of their
// lines, or object keys) that hold together at most cdc::kMaxWaitingBytes
// (32 MiB of lines, a row that keeps its rows counting twice) until the
// fragment writer has added them, and what the reader decodes ahead, at most
// cdc::kDecodeAheadBytes (8 MiB) of lines: 40 MiB of line text per shard, up
// to twice that in memory (a row whose document is built ahead keeps the
// document alone; one the writer builds keeps its line and its rows until
// then). A row larger than either bound passes alone once nothing else is
// held there, so with rows of more than 32 MiB it is about twice the largest.
// Finalize jobs share the process's fixed blocking pool.
//
// A running shard's memory is thus made of: two index writers (the open
// fragment and the one finalizing), each with up to `index_mem_budget` of
// arena and the documents queued for its threads, at most a fragment's cut
// size (`index_flush_size_limit`) of them; 40 MiB of waiting rows; the
// objects above; and a fragment's files in flight to the store, four PUTs
// at a time, each holding one 256 KiB piece of its file at a time within
// the node's one upload budget. On
// the worker's allocator settings (allocator_conf.cc) its resident memory
// follows those bytes: pipeline_bench, one shard with one indexing thread,
// 128 MiB budget and 32 MiB cuts, 7 of 15 vCPUs (2026-12-24), peak RSS
// 214-228 MB with small rows, 267 MB with 4 MiB rows in objects of 36 MiB
// and 206-219 MB with 64 KiB rows, 1.19-1.33 times the bytes in use
// (docs/benchmarks.md, "Figures").
//
// Any end of the submitter before the shard's shutdown halts the shard: a
// registration the meta service refuses for good, a fragment whose finalize
// failed (a full disk, a deleted set that could not be written), an upload
// task that panicked, a delta fragment of shard 0. Nothing the shard makes
// from then on could be registered, so it stops working for nothing: the
// reader is aborted (an object already being fetched may finish); the
// uploader ends at once every fragment it holds, the failed one and those
// queued behind it (uploads stopped, finalizes waited for, engine writers
// dropped, folders removed), and each one that still reaches it; the
// fragment writer drops its open fragment with its folder at its next entry
// or tick and ends. Its status here is degraded ("wait_and_submit" and the
// submitter's error). What an operator sees is the submitter's error line,
// one warning naming what ended it, "{tracing id} registrations refused for
// good: the shard stops reading and indexing until it is removed, err=..."
// for a refusal and the same with "fragment finalize failed", "upload task
// panicked", ... in place of the refusal otherwise, and for a refusal
// "submit_fail" one higher. It stays so, holding nothing but its status and
// counters (no fragment, folder, handle set or engine writer), until it is
// removed; its removal and the stop then return at once, and an AddShard of
// it afterwards reads again from the watermark the meta service gives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "vorn_common/s3/client.h"
#include "vorn_grpc/generated/vorn.pb.h"
#include "vorn_shard/cdc/cdc_log_reader.h"
#include "vorn_shard/config/worker_node_config.h"
#include "vorn_shard/utils/frag_id/frag_path_generator.h"
#include "vorn_shard/utils/meta_client/meta_client.h"
#include "vorn_shard/utils/schema/index_meta.h"
#include "vorn_shard/utils/shard_meta.h"
#include "vorn_shard/writer/cdc_log_frag_writer.h"
#include "vorn_shard/writer/frag_uploader.h"
#include "vorn_shard/writer/frag_writer.h"
#include "vorn_system/async/blocking_pool.h"
#include "vorn_system/async/channel.h"
#include "vorn_system/async/clock.h"
#include "vorn_system/async/task.h"

namespace vorn::shard::writer {

inline constexpr size_t kCDCChannelCapacity = 100;
inline constexpr size_t kFragChannelCapacity = 100;
inline constexpr std::chrono::seconds kShutdownProgressInterval{30};

// Where a shard's tasks run. The pool and the clock must outlive every
// shard's shutdown, the end of every task the shard started (a writer that
// failed to build leaves two uploader tasks that end by themselves at once).
struct ShardRuntime {
  boost::asio::any_io_executor executor;
  std::shared_ptr<system::async::BlockingPool> blocking;
  system::async::Clock* clock = &system::async::steady_clock();
  // How often a waiting shutdown says what it waits for.
  std::chrono::nanoseconds shutdown_progress_interval = kShutdownProgressInterval;
};

// A fresh meta client to the current leader, or why none; may be empty.
template <utils::MetaClient MC>
using MetaReresolve = std::function<boost::asio::awaitable<base::Result<MC>>()>;

enum class ShardHealth { kRunning, kDegraded };
// "running" or "degraded".
std::string_view shard_health_text(ShardHealth health);

// One shard's state as the heartbeat and the status page show it.
struct ShardWriterStatus {
  uint64_t shard_id = 0;
  std::string tracing_id;
  ShardHealth health = ShardHealth::kRunning;
  // The first task that ended with an error ("cdc_log_frag_writer", ...),
  // and that error's text; empty while running.
  std::string failed_task;
  std::string first_error;
  uint64_t frags_handed_over = 0;
  uint64_t frags_registered = 0;
  // Cuts put off because no new fragment path could be taken.
  uint64_t frag_path_failures = 0;
  // Whether the reader's task still runs (it ends at a shutdown, and once
  // the shard's registrations are refused for good).
  bool reading = true;
};

// What a shard's tasks share with its writer: counters, and the first task
// failure. Thread-safe.
class ShardState {
 public:
  explicit ShardState(uint64_t shard_id, std::string tracing_id)
      : shard_id_(shard_id), tracing_id_(std::move(tracing_id)) {}

  PipelineCounters& counters() { return counters_; }
  const std::shared_ptr<PipelineCounters>& shared_counters() { return counters_ptr_; }
  // Keeps only the first failure.
  void record_failure(std::string_view task, std::string error);
  ShardWriterStatus status() const;

  // Once nothing the shard makes can be registered any more: logs one
  // warning naming `event` (what ended the submitter) and `cause`, stops the
  // reader (now, or as soon as its abort is given) and raises the flag on
  // which the fragment writer drops what it holds. Only the first call acts.
  void halt(std::string_view event, const base::Error& cause);
  // The reader's abort, called at once when the shard is halted already.
  void set_reader_abort(std::function<void()> abort);
  // Raised by halt(); read by the fragment writer after each entry.
  std::shared_ptr<const std::atomic<bool>> halt_flag() const { return halted_; }

 private:
  const uint64_t shard_id_;
  const std::string tracing_id_;
  std::shared_ptr<PipelineCounters> counters_ptr_ = std::make_shared<PipelineCounters>();
  PipelineCounters& counters_ = *counters_ptr_;
  mutable std::mutex mu_;
  std::string failed_task_;
  std::string first_error_;
  std::shared_ptr<std::atomic<bool>> halted_ = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> abort_reader_;  // under mu_
};

// Wraps the uploader's meta client: counts the registrations answered with
// Success, which tells how many fragments are still unregistered.
template <utils::MetaClient MC>
class CountingMetaClient {
 public:
  CountingMetaClient(MC inner, std::shared_ptr<PipelineCounters> counters)
      : inner_(std::move(inner)), counters_(std::move(counters)) {}

  boost::asio::awaitable<base::Result<::vorn::AppendFragMetaResponse>> append_base_frag(
      ::vorn::AppendBaseFragMetaRequest request) {
    base::Result<::vorn::AppendFragMetaResponse> r = co_await inner_.append_base_frag(std::move(request));
    count(r);
    co_return r;
  }
  boost::asio::awaitable<base::Result<::vorn::AppendFragMetaResponse>> append_delta_frag(
      ::vorn::AppendDeltaFragMetaRequest request) {
    base::Result<::vorn::AppendFragMetaResponse> r = co_await inner_.append_delta_frag(std::move(request));
    count(r);
    co_return r;
  }
  boost::asio::awaitable<base::Status> finish_compact_frags(::vorn::FinishCompactFragRequest request) {
    return inner_.finish_compact_frags(std::move(request));
  }
  boost::asio::awaitable<base::Status> finish_partition_build(int64_t table_id, int64_t index_id, uint64_t task_id,
                                                              std::optional<std::string> error_text) {
    return inner_.finish_partition_build(table_id, index_id, task_id, std::move(error_text));
  }

 private:
  void count(const base::Result<::vorn::AppendFragMetaResponse>& r) {
    if (r.ok() && r->status() == ::vorn::Success) counters_->frags_registered.fetch_add(1);
  }
  MC inner_;
  std::shared_ptr<PipelineCounters> counters_;
};

class ShardWriter {
 public:
  // Builds and starts the shard's pipeline: the two channels, the fragment
  // writer (its first fragment path from the placement service), the
  // uploader (its tasks start at once), the reader; then starts the reader
  // task and the fragment-writer task. The first error is returned
  // unchanged; when the reader cannot be built the uploader's tasks end by
  // themselves with nothing uploaded. `oneshot`: the reader ends after its
  // first complete pass and shutdown waits for it.
  template <utils::MetaClient MC>
  static boost::asio::awaitable<base::Result<ShardWriter>> create(
      ShardRuntime rt, MC meta_client, config::FragWriterConfig config, const utils::ShardMeta& shard_meta,
      const utils::schema::IndexMeta& index_meta, std::shared_ptr<const common::s3::S3Client> s3_client,
      std::shared_ptr<const utils::frag_id::FragPathGenerator> paths, bool oneshot,
      MetaReresolve<MC> reresolve = {}) {
    using Counted = CountingMetaClient<MC>;
    auto state = std::make_shared<ShardState>(
        shard_meta.shard_id,
        utils::s3::shard_tracing_id(shard_meta.table_id, shard_meta.index_id, shard_meta.shard_id));
    auto [cdc_tx, cdc_rx] = system::async::channel<cdc::CDCLogEntry>(kCDCChannelCapacity);
    auto [frag_tx, frag_rx] = system::async::channel<FragWriter>(kFragChannelCapacity);

    base::Result<CDCLogFragWriter> frag_writer =
        co_await CDCLogFragWriter::create(config, shard_meta, index_meta, paths, std::move(cdc_rx),
                                          std::move(frag_tx), *rt.clock, state->shared_counters(), rt.blocking);
    if (!frag_writer.ok()) co_return std::move(frag_writer).error();

    typename FragUploader<Counted>::Reresolve counted_reresolve;
    if (reresolve) {
      counted_reresolve = [reresolve, counters = state->shared_counters()]()
          -> boost::asio::awaitable<base::Result<Counted>> {
        base::Result<MC> fresh = co_await reresolve();
        if (!fresh.ok()) co_return std::move(fresh).error();
        co_return Counted(std::move(*fresh), counters);
      };
    }
    UploaderRuntime urt{rt.executor, rt.blocking, rt.clock};
    auto uploader = std::make_unique<UploaderEnd<Counted>>(FragUploader<Counted>::create(
        urt, shard_meta.table_id, shard_meta.index_id, shard_meta.shard_id, shard_meta.shard_writer,
        Counted(std::move(meta_client), state->shared_counters()), s3_client, shard_meta.s3_frag_upload_bucket,
        shard_meta.s3_frag_upload_prefix, std::move(frag_rx), std::move(counted_reresolve),
        [state](SubmitterEnd why, const base::Error& e) {
          state->record_failure("wait_and_submit", e.to_string());
          // Nothing this shard makes from here on can be registered: it
          // stops reading and indexing instead of uploading orphans.
          state->halt(submitter_end_text(why), e);
        }));

    base::Result<cdc::CDCLogReader> reader =
        cdc::CDCLogReader::create(shard_meta, s3_client, std::move(cdc_tx), oneshot, *rt.clock);
    if (!reader.ok()) {
      // Dropping the fragment writer closes the fragment channel; the
      // uploader's detached tasks then end by themselves.
      uploader->detach();
      co_return std::move(reader).error();
    }
    reader->decode_on(rt.blocking, frag_writer->doc_fields());
    auto stages = std::make_shared<utils::metrics::StageTimes>();
    reader->time_stages(stages);
    frag_writer->time_stages(stages);
    frag_writer->halt_on(state->halt_flag());
    system::async::JoinHandle<void> reader_handle = start_cdc_log_reader(rt.executor, std::move(*reader));
    state->set_reader_abort(reader_handle.abort_fn());
    system::async::JoinHandle<base::Status> writer_handle =
        spawn_frag_writer_task(rt.executor, std::move(*frag_writer), state);
    co_return ShardWriter(std::move(rt), std::move(config), shard_meta, index_meta, std::move(reader_handle),
                          std::move(writer_handle), std::move(uploader), oneshot, std::move(state));
  }

  ShardWriter(ShardWriter&&) noexcept = default;
  ShardWriter& operator=(ShardWriter&&) noexcept = default;
  ShardWriter(const ShardWriter&) = delete;
  ShardWriter& operator=(const ShardWriter&) = delete;
  ~ShardWriter() = default;

  // Spawns the reader's task and gives its handle; waits for nothing.
  static system::async::JoinHandle<void> start_cdc_log_reader(const boost::asio::any_io_executor& ex,
                                                               cdc::CDCLogReader reader);

  // Ends the shard's tasks in order and returns when all have ended; every
  // outcome is logged. Consumes the writer.
  boost::asio::awaitable<void> shutdown() &&;

  // Running, or degraded with the first failed task and its error.
  ShardWriterStatus status() const;
  const config::FragWriterConfig& frag_writer_config() const { return frag_writer_config_; }
  const utils::ShardMeta& shard_meta() const { return shard_meta_; }
  const utils::schema::IndexMeta& index_meta() const { return index_meta_; }
  bool oneshot() const { return oneshot_; }
  // "t_{}/i_{}/s_{}".
  std::string tracing_id() const;

 private:
  // The uploader behind one interface whatever its meta client type.
  class AnyUploader {
   public:
    virtual ~AnyUploader() = default;
    virtual boost::asio::awaitable<void> shutdown() = 0;
    // Drops the uploader's join handles: its tasks run on unobserved.
    virtual void detach() = 0;
  };
  template <typename Counted>
  class UploaderEnd final : public AnyUploader {
   public:
    explicit UploaderEnd(FragUploader<Counted> u) : uploader_(std::move(u)) {}
    boost::asio::awaitable<void> shutdown() override {
      if (uploader_) {
        // Its failures are logged where they happen; a shard has no caller
        // to hand them to.
        const base::Status ignored = co_await std::move(*uploader_).shutdown();
        (void)ignored;
      }
      uploader_.reset();
    }
    void detach() override { uploader_.reset(); }

   private:
    std::optional<FragUploader<Counted>> uploader_;
  };

  ShardWriter(ShardRuntime rt, config::FragWriterConfig config, utils::ShardMeta shard_meta,
              utils::schema::IndexMeta index_meta, system::async::JoinHandle<void> reader,
              system::async::JoinHandle<base::Status> frag_writer, std::unique_ptr<AnyUploader> uploader,
              bool oneshot, std::shared_ptr<ShardState> state)
      : rt_(std::move(rt)),
        frag_writer_config_(std::move(config)),
        shard_meta_(std::move(shard_meta)),
        index_meta_(std::move(index_meta)),
        cdc_log_reader_handle_(std::move(reader)),
        cdc_log_frag_writer_handle_(std::move(frag_writer)),
        frag_uploader_(std::move(uploader)),
        oneshot_(oneshot),
        state_(std::move(state)) {}

  static system::async::JoinHandle<base::Status> spawn_frag_writer_task(const boost::asio::any_io_executor& ex,
                                                                         CDCLogFragWriter writer,
                                                                         std::shared_ptr<ShardState> state);

  ShardRuntime rt_;
  config::FragWriterConfig frag_writer_config_;
  utils::ShardMeta shard_meta_;
  utils::schema::IndexMeta index_meta_;
  system::async::JoinHandle<void> cdc_log_reader_handle_;
  system::async::JoinHandle<base::Status> cdc_log_frag_writer_handle_;
  std::unique_ptr<AnyUploader> frag_uploader_;
  bool oneshot_ = false;
  std::shared_ptr<ShardState> state_;
};

}  // namespace vorn::shard::writer
