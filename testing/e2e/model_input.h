// The oracle's view of the local stack's meta model: per shard its delta
// registrations in order with their watermarks, its compaction outputs with
// the watermark they cover, its current fragments; the imported fragments and
// the repeated frag paths. Also the start of the node both whole-node runs
// share.
#ifndef VORN_TESTING_E2E_MODEL_INPUT_H_
#define VORN_TESTING_E2E_MODEL_INPUT_H_

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/e2e/cdc_generator.h"
#include "testing/e2e/oracle.h"
#include "testing/import_file/import_file_builder.h"
#include "testing/local_stack/local_stack.h"
#include "testing/s3/s3rver.h"

namespace vorn::testing::e2e {

inline OracleInput oracle_input_of(const MetaModel& model, const std::vector<ShardRange>& shards) {
  OracleInput in;
  const auto all = model.registrations();
  for (const auto& s : shards) {
    ShardRecord r;
    r.shard_id = s.shard_id;
    std::string last_mark;
    for (const RegisteredFragment& f : all) {
      if (f.shard_id != s.shard_id) continue;
      if (f.source == FragSource::kDelta) {
        r.registrations.push_back({f.meta, f.watermark});
        last_mark = std::max(last_mark, f.watermark);
      } else if (f.source == FragSource::kCompaction) {
        // Its inputs were every fragment registered before it, which
        // covered the objects up to the watermark then.
        r.compacted.emplace_back(f.meta, last_mark);
      }
    }
    for (const RegisteredFragment& f : model.fragments(s.shard_id)) r.current.push_back(f.meta);
    in.shards.push_back(std::move(r));
  }
  for (const RegisteredFragment& f : all) {
    if (f.source == FragSource::kBase) in.import_frags.push_back(f.meta);
  }
  in.repeated_paths = model.repeats();
  return in;
}

// Waits (at most `bound`) until every shard's watermark is the last object
// written: each row change is then in a registered fragment. A tick may cut
// a fragment between an object's last row and its end marker, which leaves
// the marker on an empty fragment until more rows come; one more object then
// moves it on.
inline bool wait_all_registered(const MetaModel& model, CdcGenerator& gen, std::chrono::seconds bound) {
  using namespace std::chrono_literals;
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    const std::string last = gen.snapshot().last_file();
    const bool done = model.wait_until(
        [&] {
          for (const auto& s : gen.options().shards) {
            if (model.watermark(s.shard_id) != last) return false;
          }
          return true;
        },
        10s);
    if (done) return true;
    if (!gen.step().ok()) std::this_thread::sleep_for(500ms);
  }
  return false;
}

// Adds to `split` each shard's first object after its last registered
// watermark: a worker stop may leave that object split between two
// fragments, which the oracle then allows.
inline void note_split_files(const MetaModel& model, CdcGenerator& gen, std::set<std::string>& split) {
  const CdcModel m = gen.snapshot();
  for (const auto& s : gen.options().shards) {
    const std::string mark = model.watermark(s.shard_id);
    for (const auto& f : m.files()) {
      if (f > mark) {
        split.insert(f);
        break;
      }
    }
  }
}

// Where the node's change log and fragments live in the stack.
struct NodeLayout {
  std::string cdc_bucket;
  std::string cdc_prefix;
  std::string frag_bucket;
};

// The buckets and change-log prefix every whole-node test uses.
inline const std::string kCdcBucket = "cdc";
inline const std::string kFragBucket = "frags";
inline const std::string kCdcPrefix = "t_1/";

// The stack of a whole-node run under `dir` (its peers and the meta model),
// with the change-log and fragment buckets of `layout`.
inline base::Result<std::unique_ptr<LocalStack>> start_stack(const std::filesystem::path& dir,
                                                             const NodeLayout& layout, std::string worker_binary,
                                                             bool s3_log_requests = false) {
  // The stack's ports are found free and then bound by its servers one
  // after another; another test on the machine can take one in between.
  // Such a start is tried again, twice at most, in a fresh folder and on
  // fresh ports.
  for (int attempt = 0;; ++attempt) {
    LocalStackOptions o;
    o.dir = attempt == 0 ? dir : std::filesystem::path(dir.string() + "-" + std::to_string(attempt));
    o.buckets = {layout.cdc_bucket, layout.frag_bucket};
    o.worker_binary = worker_binary;
    o.s3_log_requests = s3_log_requests;
    auto stack = LocalStack::start(std::move(o));
    if (stack.ok() || attempt == 2) return stack;
    const std::string text = stack.error().to_string();
    const bool port_taken = text.find("could not listen") != std::string::npos ||
                            text.find("in use") != std::string::npos ||
                            text.find("did not listen") != std::string::npos;
    if (!port_taken) return stack;
  }
}

// Generator options that write `layout`'s change log into `stack`'s s3rver.
// Objects are placed whole into s3rver's folder: its PUT is not atomic (a GET
// in the middle of one answers an empty object), which real object stores
// never do, and a reader taking that for the whole object would skip its
// rows. It also lets the generator go on writing while s3rver is stopped.
inline GeneratorOptions generator_options(LocalStack& stack, const NodeLayout& layout, uint64_t seed) {
  GeneratorOptions g;
  g.seed = seed;
  g.s3_endpoint = stack.s3_endpoint();
  g.access_key = S3rver::kAccessKey;
  g.secret_key = S3rver::kSecretKey;
  g.bucket = layout.cdc_bucket;
  g.prefix = layout.cdc_prefix;
  g.s3rver_data_dir = stack.s3_data_dir().string();
  return g;
}

// Starts a worker and waits for its "Running...". The stack chose the
// worker's status port free, but other tests on the machine may have taken
// it since (the status server's bind then ends the start): such a start is
// tried again, twice at most, on a fresh port.
inline base::Result<std::unique_ptr<WorkerProcess>> start_worker(WorkerOptions options) {
  using namespace std::chrono_literals;
  for (int attempt = 0;; ++attempt) {
    auto worker = std::make_unique<WorkerProcess>(options);
    if (auto st = worker->start(); !st.ok()) return std::move(st).error().context("Starting the worker");
    if (worker->wait_for_line("Running...", 60s)) return worker;
    const std::string log = worker->log_text();
    const bool status_port_taken = log.find("Failed to start status server") != std::string::npos &&
                                   log.find("Address already in use") != std::string::npos;
    if (!status_port_taken || attempt == 2) {
      return base::Error(base::ErrorKind::kOther, "the worker never said \"Running...\":\n" + log);
    }
    worker->kill();
    auto fresh = vorn::testing::free_local_port();
    if (!fresh.ok()) return std::move(fresh).error().context("A fresh status port");
    options.status_port = *fresh;
  }
}

// The start of a whole-node run: `first_files` objects written before the
// node starts, every generator shard added to the meta model as a text shard
// of `layout`, and the worker started with `options` until it says it runs.
// The error holds the worker's log; a worker that never ran is stopped.
inline base::Result<std::unique_ptr<WorkerProcess>> start_node(LocalStack& stack, CdcGenerator& gen,
                                                               size_t first_files, const NodeLayout& layout,
                                                               WorkerOptions options) {
  using namespace std::chrono_literals;
  if (auto st = gen.write_files(first_files); !st.ok()) return std::move(st).error().context("The first objects");
  auto model = stack.model();
  for (const auto& s : gen.options().shards) {
    model->add_shard(
        text_shard(s.shard_id, s.start_key, s.end_key, layout.cdc_bucket, layout.cdc_prefix, layout.frag_bucket, "up"));
  }
  return start_worker(std::move(options));
}

// The end of a whole-node run, whatever state it is in: the generator
// stops, the worker stops in order (killed when it does not within
// `stop_bound`), then the stack.
inline void stop_node(CdcGenerator* gen, std::unique_ptr<WorkerProcess>& worker, LocalStack* stack,
                      std::chrono::milliseconds stop_bound) {
  if (gen) gen->stop();
  if (worker && worker->running()) {
    if (!worker->interrupt_and_wait(stop_bound)) worker->kill();
  }
  worker.reset();
  if (stack) stack->stop();
}

// An import file of `rows` rows for index 2 of table 1 (the generator's
// table), each with document version `version`, and the rows the oracle
// then expects imported.
struct ImportFile {
  std::string bytes;
  std::vector<ImportedRow> rows;
};

inline ImportFile import_file(int64_t rows, uint64_t version) {
  namespace tf = vorn::testing::import_file;
  constexpr int64_t kTable = 1, kIndex = 2;
  tf::TableSpec table;
  table.id = kTable;
  table.name = "t";
  table.columns = {{1, "id", tf::kTpLongLong, tf::kFlagPrimaryKey, 0}, {2, "body", tf::kTpVarchar, 0, 0}};
  table.indexes = {{kIndex, "ft_body", {1}, false, false, 8}, {1, "PRIMARY", {0}, true, true, 1}};
  tf::ImportFileBuilder file;
  file.description(tf::table_json(table)).doc_version(version);
  ImportFile out;
  for (int64_t id = 1; id <= rows; ++id) {
    // An imported row's handle is its whole record key.
    const std::string key = tf::record_key(kTable, tf::datum_int(1'000'000 + id));
    file.record(key, tf::row_v2({{2, "imported row " + std::to_string(id)}}));
    out.rows.push_back({key, version});
  }
  out.bytes = file.bytes();
  return out;
}

}  // namespace vorn::testing::e2e

#endif  // VORN_TESTING_E2E_MODEL_INPUT_H_
