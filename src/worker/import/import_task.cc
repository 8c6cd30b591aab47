#include "worker/import/import_task.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "base/log.h"
#include "text/debug_str.h"
#include "vorn_system/prometheus/metric_vec.h"
#include "vorn_system/prometheus/registry.h"

namespace vorn::worker::import {
namespace {

// "None", or "Some(\"text\")": an optional text in its debug form.
std::string debug_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + system::text::debug_quote(*text) + ")" : "None";
}

// A place of `places`: at once if one is free, else after saying once that
// the import waits for one. Nothing once the node stops.
boost::asio::awaitable<std::optional<TaskTurns::Turn>> take_place(TaskTurns& places, uint64_t task_id) {
  std::optional<TaskTurns::Turn> place = places.try_take();
  if (place) co_return std::move(place);
  base::log::target(kServiceTarget).info("import_write: waiting for a place, places={}, task_id={}",
                                         places.capacity(), task_id);
  co_return co_await places.take();
}

// One import in its place and its turn. The place is taken first, before
// the import file is opened, and given back once the writer has ended, so
// that only the places' worth of imports hold a fragment folder and a
// writer, however long their uploads or registrations retry. The turn is
// taken next and given back once the writer holds no pool work any more
// (its fragment finalized, or the write failed before that), so that those
// retries keep no later import from building its fragment.
boost::asio::awaitable<void> run_in_turn(std::shared_ptr<TaskTurns> turns, std::shared_ptr<TaskTurns> places,
                                         ImportTaskInput input,
                                         std::function<base::Status(shard::writer::FragWriter&)> before_hand_over) {
  std::optional<TaskTurns::Turn> place = co_await take_place(*places, input.task_id);
  std::optional<TaskTurns::Turn> turn;
  if (place) turn = co_await turns->take();
  if (!turn) {
    base::log::target(kServiceTarget).info("import_write: not started, the node is stopping, task_id={}",
                                           input.task_id);
    co_await remove_import_task(input.import_tasks, input.task_id);
    co_return;
  }
  // Called on this task while its frame, and so `turn` and `place`, lives.
  co_await run_import_task(std::move(input), std::move(before_hand_over), [&turn] { turn.reset(); },
                           [&place] { place.reset(); });
}

}  // namespace

std::shared_ptr<system::prometheus::IntGauge> import_places_held() {
  namespace prom = system::prometheus;
  static const std::shared_ptr<prom::IntGauge> gauge = [] {
    auto single = prom::Single<prom::IntGauge>::create(
        {"", "", std::string(kImportPlacesHeldName),
         "Imports holding a place: a fragment folder and writer, built, uploading or registering."});
    // The name is fixed and valid: only a broken registry gets here.
    if (!single.ok()) std::abort();
    base::Status registered = prom::register_default(*single);
    if (!registered.ok()) {
      base::log::target(kServiceTarget)
          .error("failed to register {}, err={}", kImportPlacesHeldName, registered.error().to_string());
    }
    return std::shared_ptr<prom::IntGauge>(std::move(*single));
  }();
  return gauge;
}

importing::Writer import_writer(const ImportTaskInput& input) {
  importing::Writer w;
  w.bucket = input.file_location.bucket;
  w.key = input.file_location.prefix;
  w.upload_prefix = input.frag_prefix.prefix;
  w.uploader_label = input.node_address;
  w.local_data_path = input.frag_writer.local_data_path;
  w.index_num_threads = static_cast<size_t>(input.frag_writer.index_num_threads);
  w.index_mem_budget = input.frag_writer.index_mem_budget.bytes();
  w.s3_client = input.s3_client;
  w.path_generator = input.path_generator;
  w.table_id = input.table_id;
  w.index_id = input.index_id;
  w.runtime = input.runtime;
  return w;
}

boost::asio::awaitable<void> run_import_task(ImportTaskInput input,
                                             std::function<base::Status(shard::writer::FragWriter&)> before_hand_over,
                                             std::function<void()> on_pool_work_done,
                                             std::function<void()> on_writer_done) {
  auto& log = base::log::target(kServiceTarget);
  std::optional<std::string> err_msg;
  {
    importing::Writer writer = import_writer(input);
    writer.before_hand_over = std::move(before_hand_over);
    writer.on_pool_work_done = std::move(on_pool_work_done);
    base::Status written = co_await writer.write(input.meta_client);
    if (!written.ok()) err_msg = written.error().message();
  }
  if (on_writer_done) on_writer_done();
  log.info("import_write: writer.write finished, task_id={}, err_msg={}", input.task_id, debug_optional(err_msg));
  base::Status reported = co_await input.meta_client.finish_partition_build(input.table_id, input.index_id,
                                                                            input.task_id, err_msg);
  if (!reported.ok()) {
    log.warn("import_write: finish partition build failed: err={}, task_id={}", reported.error().message(),
             input.task_id);
  } else {
    log.info("import_write: finish partition build success, task_id={}", input.task_id);
  }
  co_await remove_import_task(input.import_tasks, input.task_id);
}

ImportTaskBody make_import_task_body(std::shared_ptr<const TaskTurnsOwner> turns,
                                     std::shared_ptr<const TaskTurnsOwner> places,
                                     std::function<base::Status(shard::writer::FragWriter&)> before_hand_over) {
  // The coroutine gets its own copies: the body may go before it ends.
  return [owner = std::move(turns), places = std::move(places), hook = std::move(before_hand_over)](
             ImportTaskInput input) -> boost::asio::awaitable<void> {
    return run_in_turn(owner->turns, places->turns, std::move(input), hook);
  };
}

ImportTaskBody make_import_task_body(std::shared_ptr<const TaskTurnsOwner> turns,
                                     std::function<base::Status(shard::writer::FragWriter&)> before_hand_over) {
  return make_import_task_body(std::move(turns),
                               std::make_shared<const TaskTurnsOwner>(kImportPlaces, import_places_held()),
                               std::move(before_hand_over));
}

ImportTaskBody make_import_task_body() {
  return make_import_task_body(std::make_shared<const TaskTurnsOwner>(kImportTurns));
}

}  // namespace vorn::worker::import
