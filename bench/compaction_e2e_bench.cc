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
using shard::utils::schema::test_columns::col;

constexpr const char* kBucket = "bench";
constexpr uint64_t kBudget = 256'000'000;

std::string handle_of(uint64_t row) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "row%017llu", static_cast<unsigned long long>(row));
  return buf;  // 20 bytes, ordered as the row number
}

double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 250'000;
  const uint64_t stride = rows - rows / 10;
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

  shard::utils::schema::IndexMeta meta({col(2, 15)}, {col(1, 8, 0, true)});
  auto schema = *meta.build_index_schema();
  vorn::CompactFragRequest req;
  req.mutable_shard()->set_shard_id(1);
  req.mutable_shard()->set_start_key("row");
  req.mutable_shard()->set_end_key("rox");
  req.set_table_id(1);
  req.set_index_id(1);
  req.mutable_upload_location()->set_bucket(kBucket);
  req.mutable_upload_location()->set_prefix("out");
  req.set_compact_type(vorn::CompactKind::Full);

  const auto build_start = std::chrono::steady_clock::now();
  for (int f = 0; f < 4; ++f) {
    const std::string root = (dir.path() / "src").string();
    const std::string path = root + "/f" + std::to_string(f);
    shard::writer::FragWriterBuilder b;
    b.local_data_path(root).frag_path(path).schema(schema).index_num_threads(2).index_mem_budget(kBudget)
        .is_base(false).cdc_s3_last_file("cdc/1.json");
    auto frag = b.build();
    if (!frag.ok()) return 1;
    const uint64_t first = 1 + f * stride;
    for (uint64_t r = first; r < first + rows; ++r) {
      shard::writer::RawDoc raw;
      raw.index_column_values = {{2, "some indexed text for row " + std::to_string(r) + " v" + std::to_string(f)}};
      raw.pk_column_values = {{1, std::to_string(r)}};
      auto doc = shard::writer::FulmexDoc::create(handle_of(r), 1 + f, raw, schema, meta.index_columns(),
                                                  meta.pk_columns());
      if (!doc.ok() || !frag->add_fulmex_doc(std::move(*doc)).ok()) return 1;
    }
    auto done = frag->finalize();
    if (!done.ok()) return 1;
    shard::utils::s3::HandleStat stat{rows, shard::utils::handle::Handle(handle_of(first)),
                                      shard::utils::handle::Handle(handle_of(first + rows / 2)),
                                      shard::utils::handle::Handle(handle_of(first + rows - 1))};
    auto up = [](auto c, std::string root, std::string path, std::vector<fulmex::index::SegmentId> ids,
                 shard::utils::s3::HandleStat stat) -> boost::asio::awaitable<std::optional<base::Result<vorn::FragMeta>>> {
      std::string bucket = kBucket, prefix = "in";
      auto r = co_await shard::utils::s3::upload_frag(std::move(c), std::move(bucket), std::move(prefix),
                                                      std::move(root), std::move(path), std::move(ids), std::move(stat));
      co_return r;
    };
    auto r = rt.run(up(client, root, path, done->seg_ids, stat), std::chrono::seconds(600));
    if (!r || !*r || !(*r)->ok()) return 1;
    *req.add_input_frags() = ***r;
  }
  std::printf("setup: 4 fragments x %llu rows built and uploaded in %.0f ms\n",
              static_cast<unsigned long long>(rows), ms(std::chrono::steady_clock::now() - build_start));

  auto run = [](vorn::CompactFragRequest req, shard::config::WorkerNodeConfig config,
                std::shared_ptr<system::async::BlockingPool> pool, shard::compactor::ShardCompactorStat* stat)
      -> boost::asio::awaitable<std::optional<base::Result<vorn::FinishCompactFragRequest>>> {
    std::string out = config.frag_writer.local_data_path + "/t_1/i_1/f_1";
    auto r = co_await shard::compactor::compact_frags(std::move(req), std::move(config), std::move(out),
                                                      std::move(pool), stat);
    co_return r;
  };
  const auto start = std::chrono::steady_clock::now();
  shard::compactor::ShardCompactorStat stat;
  auto r = rt.run(run(req, config, pool, &stat), std::chrono::seconds(1800));
  const double total = ms(std::chrono::steady_clock::now() - start);
  if (!r || !*r || !(*r)->ok()) {
    std::fprintf(stderr, "compaction failed: %s\n", r && *r ? (*r)->error().to_string().c_str() : "timeout");
    return 1;
  }
  std::printf("compaction: %.0f ms, output rows %llu\n", total,
              static_cast<unsigned long long>((**r)->output_frags(0).property().count()));
  const double merge = std::chrono::duration<double, std::milli>(stat.merge_index_time).count();
  const double dedup = std::chrono::duration<double, std::milli>(stat.dedup_stat.dedup_time).count();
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
