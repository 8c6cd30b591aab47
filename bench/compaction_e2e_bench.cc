// One compaction end to end against s3rver on 127.0.0.1: 4 delta fragments
// of 250,000 rows each (every fragment updating 10% of the previous one's
// rows), written by the fragment writer and uploaded beforehand; then one
// compact_frags run, timed whole and by step. The aim: what the driver adds
// beyond downloading, merging and uploading stays within 10% of the run.
//
//   build/x/bench/compaction_e2e_bench [rows_per_fragment]
//
// Needs the test peers (scripts/setup.sh) for s3rver.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "bench/compaction_inputs.h"
#include "testing/runtime/test_runtime.h"
#include "testing/s3/s3rver.h"
#include "testing/temp_dir/temp_dir.h"
#include "vorn_shard/compactor/compact_frags.h"
#include "vorn_shard/compactor/shard_compactor.h"
#include "vorn_shard/utils/s3/upload_frag.h"
#include "vorn_shard/utils/schema/index_meta.h"
#include "vorn_shard/utils/schema/test_columns.h"
#include "vorn_shard/writer/frag_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace vorn;

constexpr const char* kBucket = "bench";
// Used twice: as the memory budget for building the input fragments and as the index budget of the
// measured compaction, so a change here moves both the setup and the result.
constexpr uint64_t kBudget = 256'000'000;

// Zero padding to 17 digits makes byte order equal numeric order: row 42 gives
// "row00000000000000042", which sorts before row 100. Without the padding "row100" would sort
// before "row42".
std::string handle_of(uint64_t row) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "row%017llu", static_cast<unsigned long long>(row));
  return buf;  // 20 bytes, ordered as the row number
}

double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

// The optional argument sets the rows per fragment; text that is not a number parses as 0. Setup
// failures and a failed compaction exit with 1, while missing the overhead aim only shows in the
// printed figures.
int main(int argc, char** argv) {
  const uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 250'000;
  // Declared before the S3 peer, so it is destroyed after it and the peer's data directory
  // outlives the peer object.
  testing::TempDir dir("compaction-e2e-bench");
  auto s3 = testing::S3rver::start((dir.path() / "s3").string(), {kBucket});
  if (!s3.ok()) {
    std::fprintf(stderr, "s3rver: %s\n", s3.error().to_string().c_str());
    return 1;
  }
  testing::TestRuntime rt(2);
  auto pool_r = system::async::BlockingPool::start(2, "bench-pool");
  std::shared_ptr<system::async::BlockingPool> pool(std::move(*pool_r));

  shard::config::WorkerNodeConfig config;
  config.s3.endpoint = s3->endpoint();
  config.s3.access_key = testing::S3rver::kAccessKey;
  config.s3.secret_key = testing::S3rver::kSecretKey;
  config.frag_writer.local_data_path = (dir.path() / "data").string();
  config.frag_writer.index_num_threads = 2;
  config.frag_writer.index_mem_budget = system::readable::ReadableSize(kBudget);
  fs::create_directories(config.frag_writer.local_data_path);
  auto client = shard::utils::s3::new_s3_client(config.s3);

  vorn::CompactFragRequest req = bench::compaction_request(kBucket);
  const auto build_start = std::chrono::steady_clock::now();
  bench::CompactionInputs in;
  // The fragment count keeps its default from CompactionInputs. The 4 in the setup line below is
  // fixed text, so the two have to change together.
  in.rows = rows;
  in.mem_budget = kBudget;
  in.handle = handle_of;
  // The text carries both the row and the fragment number, so versions of one row differ: row 7 in
  // fragment 2 reads "some indexed text for row 7 v2".
  in.text = [](uint64_t r, int f) { return "some indexed text for row " + std::to_string(r) + " v" + std::to_string(f); };
  if (auto st = bench::put_compaction_inputs(rt, client, kBucket, (dir.path() / "src").string(), in, req); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().to_string().c_str());
    return 1;
  }
  std::printf("setup: 4 fragments x %llu rows built and uploaded in %.0f ms\n",
              static_cast<unsigned long long>(rows), ms(std::chrono::steady_clock::now() - build_start));

  // The lambda captures nothing and takes its inputs by value, so the coroutine frame owns them
  // across suspensions. Only stat is a pointer; it belongs to main and must outlive the run.
  auto run = [](vorn::CompactFragRequest req, shard::config::WorkerNodeConfig config,
                std::shared_ptr<system::async::BlockingPool> pool, shard::compactor::ShardCompactorStat* stat)
      -> boost::asio::awaitable<std::optional<base::Result<vorn::FinishCompactFragRequest>>> {
    std::string out = config.frag_writer.local_data_path + "/t_1/i_1/f_1";
    auto r = co_await shard::compactor::compact_frags(std::move(req), std::move(config), std::move(out),
                                                      std::move(pool), stat);
    co_return r;
  };
  // The clock starts after the inputs are built and uploaded, so setup stays out of the total.
  const auto start = std::chrono::steady_clock::now();
  shard::compactor::ShardCompactorStat stat;
  auto r = rt.run(run(req, config, pool, &stat), std::chrono::seconds(1800));
  const double total = ms(std::chrono::steady_clock::now() - start);
  // The outer optional is empty when the run hits its 1800 s limit, the inner one is filled by the
  // lambda, and the Result holds the compaction's own outcome. They are tested in that order,
  // since each dereference needs the one before.
  if (!r || !*r || !(*r)->ok()) {
    std::fprintf(stderr, "compaction failed: %s\n", r && *r ? (*r)->error().to_string().c_str() : "timeout");
    return 1;
  }
  std::printf("compaction: %.0f ms, output rows %llu\n", total,
              static_cast<unsigned long long>((**r)->output_frags(0).property().count()));
  const double merge = std::chrono::duration<double, std::milli>(stat.merge_index_time).count();
  const double dedup = std::chrono::duration<double, std::milli>(stat.dedup_stat.dedup_time).count();
  // Dedup, combine and handle stat are left out on purpose, so their time counts as overhead. With
  // a total of 10,000 ms and download 1,000, merge 7,500 and upload 800, the base is 9,300 and the
  // overhead 700 ms, or 7.0%.
  const double base_work = static_cast<double>(stat.download_frags_ms) + merge + static_cast<double>(stat.upload_frag_ms);
  std::printf("download %llu ms, dedup %.0f ms, combine %.0f ms, merge %.0f ms, handle stat %.0f ms, upload %llu ms\n",
              static_cast<unsigned long long>(stat.download_frags_ms), dedup,
              std::chrono::duration<double, std::milli>(stat.combine_index_time).count(), merge,
              std::chrono::duration<double, std::milli>(stat.calc_handle_stat_time).count(),
              static_cast<unsigned long long>(stat.upload_frag_ms));
  std::printf("%s\n", stat.dedup_stat.debug_string().c_str());
  std::printf("overhead beyond download, merge and upload: %.0f ms = %.1f%% of the run (aim <= 10%%)\n",
              total - base_work, 100.0 * (total - base_work) / total);
  return 0;
}
