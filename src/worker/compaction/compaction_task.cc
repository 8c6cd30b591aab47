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
    // An abort (the node's stop) the driver did not end on itself: one seen
    // before the driver began (nothing of it ran), or a stand-in driver's.
    // Not a panic.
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
  if (!aborted) {
    // An abort that came as the turn was granted, before the wake ran, finds
    // the waiter gone from the queue and leaves the grant: take() gives the
    // turn, and the next wait would throw before anything runs. It is the
    // same abort as one seen while waiting; the turn goes back unused.
    const boost::asio::cancellation_state cancel = co_await boost::asio::this_coro::cancellation_state;
    if (cancel.cancelled() != boost::asio::cancellation_type::none) {
      aborted = true;
      turn.reset();
    }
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
  base::Status sent = co_await input.meta_client.finish_compact_frags(std::move(finish));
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
