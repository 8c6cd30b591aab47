// `CDCLogFragWriter`: the middle stage of a shard's pipeline. It takes the
// reader's row events, adds each one's document to the open fragment, cuts
// the fragment when it is large or old enough, and hands every cut fragment
// to the uploader. It also carries the shard's watermark: the key of the
// last CDC object all of whose rows are in the open fragment or in one
// handed over before; every fragment records it as its `cdc_s3_last_file`.
//
// The loop waits for the next entry or the next tick of a 3 s ticker
// (first tick at once, missed ticks back to back), the entry winning a tie,
// so that no entry is ever lost to the race. The cut rule runs after every
// row event and on every tick.
//
// The fragment's age is measured on the writer's monotonic clock from the
// fragment's first accepted event, so a step of the wall clock neither cuts
// early nor ends the task.
//
// A cut needs a fresh fragment path, one placement-service timestamp. While
// the placement service cannot give one (an outage, a restart, a broken
// stream being reopened), the cut waits: the open fragment stays open and
// keeps taking row events, and the cut is tried again at the next check
// once a back-off (doubling, capped) has passed. The fragment is never
// dropped for it, so no row is stranded until a restart; a shutdown meanwhile
// hands the open fragment over under the path it already has. Such a cut is
// one cut: its "switch trigger" line and its histogram observation come once,
// when the rule first says yes; each failed attempt logs a warning of its own.
//
// Given a blocking pool, a cut starts the fragment's finalize at once on it,
// before the fragment goes to the uploader: a fragment that then waits (for
// room in the channel, for its upload or its registration) holds its folder,
// counters and handle set, but no engine writer, threads or arena. At most one
// such finalize per shard runs at a time: the next cut first waits for the
// previous one to end, so the shard holds at most two engine writers (the
// open fragment and the one finalizing), however long the uploader is stuck.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "fulmex/src/schema/schema.h"
#include "vorn_shard/cdc/cdc_log.h"
#include "vorn_shard/cdc/cdc_log_reader.h"
#include "vorn_shard/config/worker_node_config.h"
#include "vorn_shard/utils/frag_id/frag_path_generator.h"
#include "vorn_shard/utils/schema/index_meta.h"
#include "vorn_shard/utils/shard_meta.h"
#include "vorn_shard/writer/frag_writer.h"
#include "vorn_shard/writer/fulmex_doc.h"
#include "vorn_system/async/blocking_pool.h"
#include "vorn_system/async/channel.h"
#include "vorn_system/async/clock.h"
#include "vorn_system/async/oneshot.h"

namespace vorn::shard::writer {

inline constexpr std::string_view kCDCLogFragWriterTarget = "vorn_shard::writer::cdc_log_frag_writer";
inline constexpr std::string_view kShardWriterTarget = "vorn_shard::writer::shard_writer";
// The cut rule's own period, whatever `index_flush_interval` is.
inline constexpr std::chrono::seconds kSwitchTickPeriod{3};
// The back-off between attempts to take the next fragment path at a cut:
// first wait, and the cap it doubles up to (the tick period, so an idle
// shard retries at every tick).
inline constexpr std::chrono::milliseconds kPathRetryFirst{200};
inline constexpr std::chrono::milliseconds kPathRetryMax{kSwitchTickPeriod};

enum class CutReason { kSizeLimit, kTimeout };
// "size_limit" or "timeout".
std::string_view cut_reason_text(CutReason reason);

// The cut rule on plain numbers: never with no event; "size_limit" when
// `doc_size` >= `size_limit` (also when the age is reached too), else
// "timeout" when `age` >= `interval`; else none.
std::optional<CutReason> cut_rule(uint64_t doc_count, uint64_t doc_size, std::chrono::nanoseconds age,
                                  uint64_t size_limit, std::chrono::nanoseconds interval);

// Whole milliseconds of `d`, truncated (seconds * 1000 + nanos / 1e6).
uint64_t whole_ms(std::chrono::nanoseconds d);

// What a shard's stages count for its status and its shutdown progress.
struct PipelineCounters {
  // Fragments handed to the uploader.
  std::atomic<uint64_t> frags_handed_over{0};
  // Fragments whose registration was answered with Success.
  std::atomic<uint64_t> frags_registered{0};
  // Cuts put off because no new fragment path could be taken.
  std::atomic<uint64_t> frag_path_failures{0};
};

class CDCLogFragWriter {
 public:
  using Entry = cdc::CDCLogEntry;

  // Builds the schema, the tracing id "t_{}/i_{}/s_{}", takes the first
  // fragment path and builds the first (empty) fragment with the shard's
  // last CDC file as watermark. Any step's error is returned unchanged.
  // `paths` and `clock` must outlive the writer; `counters` may be null.
  // `finalize_pool`: where a cut starts its fragment's finalize; null leaves
  // the finalize to the uploader.
  static boost::asio::awaitable<base::Result<CDCLogFragWriter>> create(
      config::FragWriterConfig config, utils::ShardMeta shard_meta, utils::schema::IndexMeta index_meta,
      std::shared_ptr<const utils::frag_id::FragPathGenerator> paths, system::async::Receiver<Entry> cdc_receiver,
      system::async::Sender<FragWriter> frag_sender, system::async::Clock& clock = system::async::steady_clock(),
      std::shared_ptr<PipelineCounters> counters = nullptr,
      std::shared_ptr<system::async::BlockingPool> finalize_pool = nullptr);

  CDCLogFragWriter(CDCLogFragWriter&&) noexcept = default;
  CDCLogFragWriter& operator=(CDCLogFragWriter&&) noexcept = default;
  CDCLogFragWriter(const CDCLogFragWriter&) = delete;
  CDCLogFragWriter& operator=(const CDCLogFragWriter&) = delete;

  // The task's loop: success once the entry channel is closed and drained
  // (the last fragment handed over when it holds events), else the first
  // error.
  boost::asio::awaitable<base::Status> run();

  // Builds the record's document and adds it to the open fragment: "{} current_frag_writer
  // is none", then "Handle not found" and "Failed to get version" in the
  // record's error form, then the document's and the fragment's own errors.
  // Blocks while the engine writer's queue is full.
  base::Status add_cdc_doc(const cdc::CDCLog& log);
  // The same, taking the document the reader built ahead when the record
  // carries one (cdc::CDCLog::take_document).
  base::Status add_cdc_doc(cdc::CDCLog& log);

  // A flag that, once raised, ends the loop at its next entry or tick: the
  // open fragment is dropped with its folder, nothing more is indexed or
  // cut, and both channel ends go. For a shard whose fragments can no longer
  // be registered. Call before run().
  void halt_on(std::shared_ptr<const std::atomic<bool>> flag) { halted_ = std::move(flag); }
  // Adds the writer's stages (its busy time, its waits on the reader, the
  // engine's intake, its cuts, the finalizes it starts) to `stages`, and logs
  // their sums at debug level (utils::metrics::kStageTimesTarget) after each
  // hand-over. None by default.
  void time_stages(std::shared_ptr<utils::metrics::StageTimes> stages);

  // The schema's field ids the documents fill, for a reader that builds
  // them ahead.
  const std::shared_ptr<const DocFields>& doc_fields() const { return fields_; }

  // Whether the open fragment must be cut now; on yes it records the age in
  // the latency histogram and logs the cut. No open fragment: no.
  bool need_switch_frag_writer();

  // Cuts the open fragment if the rule says so and hands it over, waiting
  // while the uploader's channel is full; a failed hand-over loses the
  // fragment and is an error. A cut whose path could not be had stays
  // decided: the rule is not asked again (so the cut is logged once), and
  // the path is tried again once its back-off has passed.
  boost::asio::awaitable<base::Status> try_switch_frag_writer();

  // try_switch_frag_writer in two halves. The decision, without a
  // coroutine: true when a cut is decided (now or before) and its path may
  // be tried now; it is asked after every record, so the common "no" costs
  // no frame. Then the cut itself, once the decision said yes.
  bool cut_due();
  boost::asio::awaitable<base::Status> cut_now();

  // Opens the next fragment (watermark carried over) and answers the old
  // one. No new path: the old fragment stays open, the answer is none and
  // the next attempt waits out the back-off. The next fragment cannot be
  // built: the error, with the old fragment still open.
  boost::asio::awaitable<base::Result<std::optional<FragWriter>>> switch_frag_writer();

  // Takes the open fragment: "{} current_frag_writer is none" without one.
  base::Result<FragWriter> take_frag_writer();

  const std::string& tracing_id() const { return tracing_id_; }
  // The open fragment, or null while none is open.
  const FragWriter* current_frag_writer() const {
    return current_ ? &*current_ : nullptr;
  }
  // The open fragment's age on the writer's clock (zero before its first
  // accepted event).
  std::chrono::nanoseconds current_age() const;
  // Failed path attempts since the last cut that got its path (0: no cut
  // put off).
  uint64_t path_failures() const { return path_failures_; }

 private:
  CDCLogFragWriter(config::FragWriterConfig config, utils::ShardMeta shard_meta,
                   utils::schema::IndexMeta index_meta, fulmex::schema::Schema schema,
                   std::shared_ptr<const utils::frag_id::FragPathGenerator> paths,
                   system::async::Receiver<Entry> cdc_receiver, system::async::Sender<FragWriter> frag_sender,
                   DocFields fields, system::async::Clock& clock, std::shared_ptr<PipelineCounters> counters);

  base::Result<FragWriter> build_frag(std::string frag_path, std::string last_file) const;
  base::Status add_doc(const cdc::CDCLog& log, std::optional<base::Result<FulmexDoc>> built);
  boost::asio::awaitable<base::Status> hand_over(FragWriter frag);
  bool halted() const { return halted_ && halted_->load(std::memory_order_relaxed); }
  // Drops the open fragment, its engine writer and its folder (on the
  // finalize pool when there is one) and ends the loop.
  boost::asio::awaitable<base::Status> drop_after_halt();
  // Waits until the finalize started at the previous cut has ended.
  boost::asio::awaitable<void> wait_previous_finalize();

  config::FragWriterConfig config_;
  utils::ShardMeta shard_meta_;
  utils::schema::IndexMeta index_meta_;
  std::string tracing_id_;
  fulmex::schema::Schema schema_;
  // The schema's field ids, looked up once.
  std::shared_ptr<const DocFields> fields_;
  std::shared_ptr<const utils::frag_id::FragPathGenerator> paths_;
  system::async::Receiver<Entry> cdc_receiver_;
  system::async::Sender<FragWriter> frag_sender_;
  system::async::Clock* clock_;
  std::shared_ptr<PipelineCounters> counters_;
  std::optional<FragWriter> current_;
  // When the open fragment accepted its first event, on `clock_`.
  std::optional<system::async::MonoTime> current_start_;
  // No path attempt before this time (set after a failed attempt).
  std::optional<system::async::MonoTime> path_retry_at_;
  std::chrono::milliseconds path_backoff_{kPathRetryFirst};
  uint64_t path_failures_ = 0;
  // The rule said yes and the cut waits for its path.
  bool cut_pending_ = false;
  std::shared_ptr<system::async::BlockingPool> finalize_pool_;
  std::shared_ptr<utils::metrics::StageTimes> stages_;
  uint64_t docs_handed_over_ = 0;
  // Ends when the finalize of the last fragment handed over has ended.
  std::optional<system::async::OneshotReceiver<bool>> previous_finalize_;
  std::shared_ptr<const std::atomic<bool>> halted_;
};

}  // namespace vorn::shard::writer
