// One shard's pipeline beside a burst of real compactions, all on one
// blocking pool of the node's size (32 threads) and one runtime, with the
// bench's in-memory S3 peer and the fake meta service on 127.0.0.1.
//
// Figures: the shard's rows per second alone, then the same shard on the
// same number of rows (`objects` change-log objects of 10,000 rows) while
// `compactions` compactions (each a full compaction of 4 fragments of
// `rows` rows, all started at once) run beside it,
// and the ratio of the two; the compactions' own time comes after.
//
//   compaction_beside_bench [node|unbounded] [compactions] [rows] [objects] [turns]
//
// `node` starts the compactions through the node core as the
// CompactFragments handler does, with the node's compaction body and its
// turns (`turns`, kCompactionTurns by default); `unbounded` starts every
// compaction at once on the runtime, without a turn, as the node did before
// its compactions had a bound. Aim (node): the shard beside the compactions
// keeps at least 80 % of its rate alone. Run it under `taskset -c <cores>`:
// the runtime gets one thread per core of the affinity mask, as the node has
// one per core. The probe's "most" wait is the starvation itself: behind
// unbounded compactions a pool job waits for seconds.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "bench/bench_shard_meta.h"
#include "bench/compaction_inputs.h"
#include "bench/fast_s3.h"
#include "codec/base64.h"
#include "testing/fake_meta_service/fake_meta_service.h"
#include "testing/log_capture/log_capture.h"
#include "testing/runtime/test_runtime.h"
#include "testing/temp_dir/temp_dir.h"
#include "vorn_grpc/client/meta_service_client.h"
#include "vorn_shard/utils/frag_id/fake_frag_id_generator.h"
#include "vorn_shard/utils/s3/upload_frag.h"
#include "vorn_shard/utils/schema/index_meta.h"
#include "vorn_shard/utils/schema/test_columns.h"
#include "vorn_shard/writer/frag_writer.h"
#include "vorn_shard/writer/shard_writer.h"
#include "vorn_system/async/task.h"
#include "worker/compaction/compaction_task.h"
#include "worker/worker_node_service.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace vorn;
using SteadyClock = std::chrono::steady_clock;
namespace tc = shard::utils::schema::test_columns;

constexpr size_t kBlockingThreads = 32;  // the node's pool
constexpr int kInputs = 4;
constexpr int kRowsPerObject = 10000;
constexpr uint64_t kSizeLimit = 4 << 20;
constexpr uint64_t kBudget = 64 << 20;

void die(const std::string& what) {
  fmt::print(stderr, "compaction_beside_bench: {}\n", what);
  std::exit(1);
}

int affinity_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

std::string first_line(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

vorn::ColumnInfo named(vorn::ColumnInfo c, std::string name) {
  c.set_column_name(std::move(name));
  return c;
}

std::string compaction_handle(uint64_t row) { return fmt::format("row{:017}", row); }

class FixedLeader final : public worker::LeaderLookup {
 public:
  explicit FixedLeader(std::string address) : address_(std::move(address)) {}
  asio::awaitable<base::Result<std::string>> get_leader_address() override { co_return address_; }

 private:
  std::string address_;
};

struct Bench {
  testing::TempDir dir{"vorn-compaction-beside"};
  bench::FastS3 s3;
  std::unique_ptr<testing::FakeMetaService> meta_service;
  std::shared_ptr<system::async::BlockingPool> pool;
  testing::TestRuntime rt{affinity_cores()};
  shard::config::WorkerNodeConfig config;
  shard::utils::schema::IndexMeta shard_meta{{named(tc::col(2, tc::kVarchar), "body")},
                                             {named(tc::col(1, tc::kLongLong, 0, true), "id")}};
  std::vector<std::string> words;
  uint64_t next_id = 1;
  int objects = 100;
  vorn::CompactFragRequest compaction;  // the inputs every compaction of the burst merges

  Bench() {
    auto m = testing::FakeMetaService::start();
    if (!m.ok()) die(m.error().to_string());
    meta_service = std::move(*m);
    auto p = system::async::BlockingPool::start(kBlockingThreads, "blocking");
    if (!p.ok()) die(p.error().to_string());
    pool = std::shared_ptr<system::async::BlockingPool>(std::move(*p));
    config.s3.endpoint = s3.endpoint();
    config.s3.access_key = "bench";
    config.s3.secret_key = "bench";
    config.frag_writer.local_data_path = (dir.path() / "data").string();
    config.frag_writer.index_num_threads = 1;
    config.frag_writer.index_mem_budget = system::readable::ReadableSize(kBudget);
    config.frag_writer.index_flush_size_limit = system::readable::ReadableSize(kSizeLimit);
    config.frag_writer.index_flush_interval = system::readable::ReadableDuration::from_secs(3600);
    config.server.grpc_address = "http://127.0.0.1:9";
    fs::create_directories(config.frag_writer.local_data_path);
    std::mt19937 rng(11);
    for (int i = 0; i < 20000; ++i) {
      std::string w;
      for (int n = 3 + static_cast<int>(rng() % 8); n > 0; --n) w.push_back(static_cast<char>('a' + rng() % 26));
      words.push_back(w);
    }
  }

  std::shared_ptr<const common::s3::S3Client> client() const { return shard::utils::s3::new_s3_client(config.s3); }

  // `objects` change-log objects of kRowsPerObject rows under `prefix`.
  void put_change_log(const std::string& prefix) {
    for (int i = 1; i <= objects; ++i) {
      std::mt19937 rng(static_cast<uint32_t>(i));
      std::string body;
      for (int r = 0; r < kRowsPerObject; ++r) {
        const std::string handle = fmt::format("h{:010}", next_id);
        std::string text;
        for (int w = 0; w < 12; ++w) {
          text += words[rng() % words.size()];
          text += ' ';
        }
        body += fmt::format(
            R"({{"id":1,"database":"d","table":"t","type":"INSERT","data":[{{"id":"{}","body":"{}"}}],)"
            R"("_zedo":{{"rowkey":"{}","commitTs":{}}}}})",
            next_id, text, codec::base64_encode(handle), 1000 + next_id);
        body += '\n';
        ++next_id;
      }
      s3.put("cdc", fmt::format("{}/CDC{:020}.json", prefix, i), std::move(body));
    }
  }

  // The compaction's inputs: kInputs delta fragments of `rows` rows, each
  // updating a tenth of the previous one's rows, uploaded under "in/".
  void put_inputs(uint64_t rows) {
    compaction = bench::compaction_request("frags");
    compaction.set_worker("w");
    bench::CompactionInputs in;
    in.fragments = kInputs;
    in.rows = rows;
    in.mem_budget = kBudget;
    in.handle = compaction_handle;
    in.text = [this](uint64_t r, int f) {
      std::string text;
      for (int w = 0; w < 8; ++w) {
        text += words[(r * 7 + w * 131) % words.size()];
        text += ' ';
      }
      return text + std::to_string(f);
    };
    auto st = bench::put_compaction_inputs(rt, client(), "frags", (dir.path() / "src").string(), in, compaction);
    if (!st.ok()) die(st.error().to_string());
  }

  shard::utils::GrpcMetaClient grpc_meta_client() {
    auto c = vorn::grpc::MetaServiceClient::connect("http://" + meta_service->endpoint(), {});
    if (!c.ok()) die(c.error().to_string());
    return shard::utils::GrpcMetaClient(std::move(*c));
  }

  shard::utils::ShardMeta shard(uint64_t id, const std::string& prefix) const {
    return vorn::bench::bench_shard_meta(id, prefix);
  }

  // One oneshot shard over `prefix`, from its creation until its shutdown
  // has registered everything: seconds.
  double run_shard(uint64_t id, const std::string& prefix) {
    const std::string root = (dir.path() / fmt::format("shard{}", id)).string();
    auto paths = std::make_shared<const shard::utils::frag_id::FragPathGenerator>(
        root, std::make_unique<shard::utils::frag_id::FakeFragIDGenerator>(1));
    auto task = [](shard::writer::ShardRuntime srt, shard::utils::GrpcMetaClient mc, shard::config::FragWriterConfig c,
                   shard::utils::ShardMeta m, shard::utils::schema::IndexMeta im,
                   std::shared_ptr<const common::s3::S3Client> s3,
                   std::shared_ptr<const shard::utils::frag_id::FragPathGenerator> p) -> asio::awaitable<bool> {
      auto w = co_await shard::writer::ShardWriter::create(std::move(srt), std::move(mc), std::move(c), m, im,
                                                           std::move(s3), std::move(p), true);
      if (!w.ok()) co_return false;
      co_await std::move(*w).shutdown();
      co_return true;
    };
    shard::config::FragWriterConfig c = config.frag_writer;
    c.local_data_path = root;
    shard::writer::ShardRuntime srt{rt.executor(), pool, &system::async::steady_clock(), std::chrono::seconds(30)};
    const auto t0 = SteadyClock::now();
    auto ok = rt.run(task(srt, grpc_meta_client(), c, shard(id, prefix), shard_meta, client(), std::move(paths)),
                     std::chrono::minutes(30));
    if (!ok || !*ok) die("shard did not finish");
    return std::chrono::duration<double>(SteadyClock::now() - t0).count();
  }

  // While it lives, puts a no-op job on the pool every 20 ms and notes how
  // long it waited for a thread: what a decode job or a finalize waits.
  struct PoolProbe {
    std::atomic<bool> stop{false};
    std::vector<double> waits_ms;
    std::thread thread;
    explicit PoolProbe(std::shared_ptr<system::async::BlockingPool> pool) {
      thread = std::thread([this, pool] {
        while (!stop.load()) {
          auto started = std::make_shared<std::atomic<bool>>(false);
          const auto t0 = SteadyClock::now();
          auto handle = pool->spawn([started] { started->store(true); });
          while (!started->load() && !stop.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
          waits_ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
    }
    // Median and largest wait, in ms.
    std::pair<double, double> finish() {
      stop = true;
      thread.join();
      if (waits_ms.empty()) return {0, 0};
      std::sort(waits_ms.begin(), waits_ms.end());
      return {waits_ms[waits_ms.size() / 2], waits_ms.back()};
    }
  };

  size_t finished_compactions() const {
    return meta_service->requests(vorn::grpc::MetaMethod::kFinishCompactFragments).size();
  }
};

}  // namespace

int main(int argc, char** argv) {
  testing::LogCapture quiet;  // the compactions' and the pipeline's lines would swamp the figures
  const std::string mode = argc > 1 ? argv[1] : "node";
  if (mode != "node" && mode != "unbounded") die("mode is node or unbounded");
  const int compactions = argc > 2 ? std::atoi(argv[2]) : 40;
  const uint64_t rows = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 50'000;

  const size_t turns =
      argc > 5 ? static_cast<size_t>(std::max(1, std::atoi(argv[5]))) : worker::compaction::kCompactionTurns;
  Bench b;
  if (argc > 4) b.objects = std::max(1, std::atoi(argv[4]));
  fmt::print("cores in the affinity mask {}, load before: {}\n", affinity_cores(), first_line("/proc/loadavg"));
  const auto setup_start = SteadyClock::now();
  b.put_inputs(rows);
  b.put_change_log("alone");
  b.put_change_log("beside");
  fmt::print("setup: {} inputs x {} rows, 2 x {} change-log objects of {} rows, {:.1f} s\n", kInputs, rows, b.objects,
             kRowsPerObject, std::chrono::duration<double>(SteadyClock::now() - setup_start).count());
  std::fflush(stdout);
  const double shard_rows = static_cast<double>(b.objects) * kRowsPerObject;

  std::pair<double, double> wait_alone;
  double alone = 0;
  {
    Bench::PoolProbe probe(b.pool);
    alone = b.run_shard(1, "alone");
    wait_alone = probe.finish();
  }
  fmt::print("alone      {:.0f} rows in {:.2f} s: {:.0f} rows/s; a pool job waited {:.1f} ms (median), {:.1f} ms "
             "(most)\n",
             shard_rows, alone, shard_rows / alone, wait_alone.first, wait_alone.second);
  std::fflush(stdout);

  std::shared_ptr<worker::WorkerNodeServiceCore> core;
  if (mode == "node") {
    worker::CoreOptions options;
    options.runtime = worker::NodeRuntime{b.rt.executor(), b.pool, &system::async::steady_clock()};
    options.bodies.compaction =
        worker::compaction::make_compaction_task_body(std::make_shared<const worker::TaskTurnsOwner>(turns));
    options.connect = [](std::string url) -> asio::awaitable<base::Result<vorn::grpc::MetaServiceClient>> {
      co_return vorn::grpc::MetaServiceClient::connect(url, {});
    };
    shard::config::WorkerServerConfig server = b.config.server;
    core = std::make_shared<worker::WorkerNodeServiceCore>(
        server, std::make_unique<FixedLeader>(b.meta_service->endpoint()), options);
  }
  auto running_compactions = std::make_shared<system::async::RwLock<worker::RunningCompactionMap>>();
  const auto burst_start = SteadyClock::now();
  for (int i = 0; i < compactions; ++i) {
    vorn::CompactFragRequest req = b.compaction;
    req.set_seq(static_cast<uint64_t>(i + 1));  // a key of its own
    std::string out = fmt::format("{}/t_1/i_1/f_{}", b.config.frag_writer.local_data_path, 1000 + i);
    if (core) {
      auto started = b.rt.run(core->compact_fragments(std::move(req), b.config, std::move(out)));
      if (!started || !started->ok()) die("compaction not started");
    } else {
      worker::CompactionTaskInput input{std::move(req), b.config, std::move(out), b.grpc_meta_client(),
                                        running_compactions,
                                        worker::NodeRuntime{b.rt.executor(), b.pool, &system::async::steady_clock()}};
      system::async::spawn(b.rt.executor(), worker::compaction::run_compaction_task(std::move(input)));
    }
  }
  std::pair<double, double> wait_beside;
  double beside = 0;
  {
    Bench::PoolProbe probe(b.pool);
    beside = b.run_shard(2, "beside");
    wait_beside = probe.finish();
  }
  const size_t done_during = b.finished_compactions();
  const std::string how = mode == "node" ? fmt::format("node, {} turns", turns) : mode;
  fmt::print("beside     {:.0f} rows in {:.2f} s: {:.0f} rows/s beside {} compactions ({}), {} of them finished "
             "meanwhile; a pool job waited {:.1f} ms (median), {:.1f} ms (most)\n",
             shard_rows, beside, shard_rows / beside, compactions, how, done_during, wait_beside.first,
             wait_beside.second);
  fmt::print("ratio      beside / alone {:.2f} (aim for node >= 0.80)\n", alone / beside);
  std::fflush(stdout);
  const auto bound = SteadyClock::now() + std::chrono::minutes(60);
  while (b.finished_compactions() < static_cast<size_t>(compactions) && SteadyClock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (b.finished_compactions() < static_cast<size_t>(compactions)) die("compactions did not all finish");
  fmt::print("burst      {} compactions of {} x {} rows in {:.1f} s; load after: {}\n", compactions, kInputs, rows,
             std::chrono::duration<double>(SteadyClock::now() - burst_start).count(), first_line("/proc/loadavg"));
  return 0;
}
