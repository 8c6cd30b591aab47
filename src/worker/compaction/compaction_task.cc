#include "worker/compaction/compaction_task.h"

#include <exception>
#include <optional>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/log.h"
#include "vorn_grpc/lib/debug_form.h"
#include "vorn_shard/compactor/compact_frags.h"

namespace vorn::worker::compaction {

namespace {

spdlog::logger& log() { return base::log::target(kCompactionTaskTarget); }

using Report = base::Result<vorn::FinishCompactFragRequest>;

void log_unregistered(const vorn::CompactFragRequest& request, const vorn::FinishCompactFragRequest& report) {
  for (const auto& out : report.output_frags()) {
    log().warn("compact_fragments: output frag left unregistered in bucket={}, frag_path={}",
               request.upload_location().bucket(), out.frag_path());
  }
}

// A report is deaf to aborts and bounded by its call's deadline, which the
// node's stop waits out. Should the runtime end all the same while it is
// under way, the task's frame is destroyed at its wait: this says which
// outputs were left stored and unreported.
class ReportUnderWay {
 public:
  ReportUnderWay(const vorn::CompactFragRequest& request, const vorn::FinishCompactFragRequest& report)
      : request_(request), report_(report) {}
  ReportUnderWay(const ReportUnderWay&) = delete;
  ReportUnderWay& operator=(const ReportUnderWay&) = delete;
  ~ReportUnderWay() {
    if (ended_) return;
    log().warn("compact_fragments: the report was cut short by the node's stop, req={}", grpc::debug(request_));
    log_unregistered(request_, report_);
  }
  void ended() { ended_ = true; }

 private:
  const vorn::CompactFragRequest& request_;
  const vorn::FinishCompactFragRequest& report_;
  bool ended_ = false;
};

boost::asio::awaitable<Report> run_driver(const CompactionTaskInput& input, const CompactionDriver& driver) {
  // An exception escaping the driver would leave the entry marked alive
  // for good, and no repeat of the request could run it again.
  std::optional<Report> report;
  std::string escaped;
  try {
    if (driver) {
      report.emplace(co_await driver(input));
      co_return std::move(*report);
    }
    vorn::CompactFragRequest request = input.request;
    shard::config::WorkerNodeConfig config = input.config;
    std::string output_path = input.output_path;
    std::shared_ptr<system::async::BlockingPool> pool = input.runtime.blocking;
    report.emplace(co_await shard::compactor::compact_frags(std::move(request), std::move(config),
                                                            std::move(output_path), std::move(pool)));
  } catch (const boost::system::system_error& e) {
    // An abort (the node's stop) that reached a wait outside the upload: not a panic.
    if (e.code() == boost::asio::error::operation_aborted) {
      co_return base::Error(base::ErrorKind::kCancelled, "compaction stopped by an abort");
    }
    escaped = e.what();
  } catch (const std::exception& e) {
    escaped = e.what();
  } catch (...) {
    escaped = "unknown exception";
  }
  if (!report) co_return base::Error(base::ErrorKind::kInternal, fmt::format("compaction panicked: {}", escaped));
  co_return std::move(*report);
}

// One compaction in its turn. The turn is taken before anything else, so a
// waiting compaction holds no pool thread, no local folder and no writer.
boost::asio::awaitable<void> run_in_turn(std::shared_ptr<TaskTurns> turns, CompactionTaskInput input,
                                         CompactionDriver driver) {
  std::optional<TaskTurns::Turn> turn;
  bool aborted = false;
  try {
    turn = co_await turns->take();
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::asio::error::operation_aborted) throw;
    aborted = true;
  }
  if (aborted || !turn) {
    // Aborted, the task stays deaf from here: its entry must still go.
    if (aborted) {
      co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
      log().warn("compact_fragments: worker err=compaction stopped by an abort while it waited for its turn, req={}",
                 grpc::debug(input.request));
    } else {
      log().info("compact_fragments: not started, the node is stopping, req={}", grpc::debug(input.request));
    }
    auto key = meta::writer::CompactionStateKey::from(input.request);
    if (key.ok()) co_await remove_compaction(input.running_compactions, *key);
    co_return;
  }
  co_await run_compaction_task(std::move(input), std::move(driver));
}

}  // namespace

boost::asio::awaitable<void> run_compaction_task(CompactionTaskInput input, CompactionDriver driver) {
  auto key = meta::writer::CompactionStateKey::from(input.request);
  Report report = co_await run_driver(input, driver);
  // From here the task only reports or records its end, and both must run:
  // an abort that reached the driver left the cancellation state cancelled
  // (every later wait would throw), and one from now on could only leave a
  // stored output unreported, or the entry in place. The meta service may
  // take the report whatever its caller sees, so it goes on, bounded by the
  // call's deadline.
  co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
  if (!report.ok()) {
    log().warn("compact_fragments: worker err={},  req={}", report.error().message(), grpc::debug(input.request));
    if (key.ok()) co_await remove_compaction(input.running_compactions, *key);
    co_return;
  }

  vorn::FinishCompactFragRequest finish = *report;
  ReportUnderWay under_way(input.request, *report);
  base::Status sent = co_await input.meta_client.finish_compact_frags(std::move(finish));
  under_way.ended();
  if (!sent.ok()) {
    log().info("compact_fragments: send finish req err={}, req={}, finish_req={}", sent.error().message(),
               grpc::debug(input.request), grpc::debug(*report));
    // The output is stored but the meta service does not know it; a repeat
    // of the request uploads another one.
    log_unregistered(input.request, *report);
    if (key.ok()) co_await mark_compaction_stale(input.running_compactions, *key);
    co_return;
  }
  if (key.ok()) {
    log().info("compact_fragments: removed compaction={}", *key);
    co_await remove_compaction(input.running_compactions, *key);
  }
}

CompactionTaskBody make_compaction_task_body(std::shared_ptr<const TaskTurnsOwner> turns, CompactionDriver driver) {
  // The coroutine gets its own copies: the body may go before it ends.
  return [owner = std::move(turns), driver = std::move(driver)](CompactionTaskInput input)
             -> boost::asio::awaitable<void> { return run_in_turn(owner->turns, std::move(input), driver); };
}

CompactionTaskBody make_compaction_task_body() {
  return make_compaction_task_body(std::make_shared<const TaskTurnsOwner>(kCompactionTurns));
}

}  // namespace vorn::worker::compaction
