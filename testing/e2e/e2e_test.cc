// The whole node on 127.0.0.1: the local stack (etcd, s3rver, the placement
// fake, the meta model behind its gRPC front) and the real worker process.
// Three shards of one table follow one change log that the seeded generator
// writes: inserts, updates and deletes over many objects. Half-way the model
// compacts every shard, then more changes come, then one import file is
// built into a fragment. The oracle reads every registered fragment back
// and checks it against the generator's model.
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/e2e/cdc_generator.h"
#include "testing/e2e/model_input.h"
#include "testing/e2e/oracle.h"
#include "testing/local_stack/local_stack.h"
#include "testing/s3/s3rver.h"
#include "testing/temp_dir/temp_dir.h"

namespace vorn::testing::e2e {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kTable = 1, kIndex = 2;

uint64_t seed() {
  if (const char* s = std::getenv("VORN_E2E_SEED")) return std::strtoull(s, nullptr, 10);
  return 20261216;
}

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto stack = start_stack(dir_.path() / "stack", {kCdcBucket, kCdcPrefix, kFragBucket}, VORN_WORKER_BINARY);
    ASSERT_TRUE(stack.ok()) << stack.error().to_string();
    stack_ = std::move(*stack);

    GeneratorOptions g = generator_options(*stack_, {kCdcBucket, kCdcPrefix, kFragBucket}, seed());
    g.shards = {{1, "a", "b"}, {2, "b", "c"}, {3, "c", "d"}};
    g.rows_per_file = 45;
    auto gen = CdcGenerator::create(std::move(g));
    ASSERT_TRUE(gen.ok()) << gen.error().to_string();
    gen_ = std::move(*gen);
    std::printf("e2e seed=%llu (VORN_E2E_SEED)\n", static_cast<unsigned long long>(seed()));
  }

  void TearDown() override { stop_node(gen_.get(), worker_, stack_.get(), 60s); }

  bool wait_all_registered(std::chrono::seconds bound) {
    return e2e::wait_all_registered(*stack_->model(), *gen_, bound);
  }

  bool write_paced(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (!gen_->step().ok()) return false;
      std::this_thread::sleep_for(300ms);
    }
    return true;
  }

  std::string watermarks() {
    std::string out;
    for (const auto& s : gen_->options().shards) {
      out += fmt::format(" shard {}={}", s.shard_id, stack_->model()->watermark(s.shard_id));
    }
    return out;
  }

  OracleInput oracle_input() { return oracle_input_of(*stack_->model(), gen_->options().shards); }

  TempDir dir_{"vorn-e2e"};
  std::unique_ptr<LocalStack> stack_;
  std::unique_ptr<CdcGenerator> gen_;
  std::unique_ptr<WorkerProcess> worker_;
};

TEST_F(EndToEndTest, ThreeShardsCompactionAndImportMatchTheChangeLog) {
  auto model = stack_->model();
  // Some objects are there before the node starts; the rest come while it runs.
  WorkerOptions w = stack_->worker_options("worker");
  w.index_flush_interval = "1s";
  w.index_flush_size_limit = "12KiB";
  w.cdc_s3_flush_interval = "1s";
  auto worker = start_node(*stack_, *gen_, 4, {kCdcBucket, kCdcPrefix, kFragBucket}, w);
  ASSERT_TRUE(worker.ok()) << worker.error().to_string();
  worker_ = std::move(*worker);

  // Phase 1: changes over many objects while the shards run, paced so
  // that the cuts fall between them and inside them.
  ASSERT_TRUE(write_paced(14));
  ASSERT_TRUE(wait_all_registered(60s)) << "watermarks:" << watermarks() << "\n" << worker_->log_text();

  // Phase 2: every shard compacted while no object is pending.
  for (const auto& s : gen_->options().shards) {
    auto status = model->compact(worker_->grpc_address(), s.shard_id);
    ASSERT_TRUE(status.ok()) << status.error().to_string();
    ASSERT_EQ(*status, vorn::Success) << "compaction of shard " << s.shard_id;
  }
  ASSERT_TRUE(model->wait_until([&] { return model->finished_compactions().size() == 3; }, 60s))
      << worker_->log_text();
  for (const auto& c : model->finished_compactions()) {
    EXPECT_GT(c.input_frags_size(), 1) << "shard " << c.shard().shard_id();
    EXPECT_EQ(c.output_frags_size(), 1) << "shard " << c.shard().shard_id();
  }

  // Phase 3: more changes, deletes and updates of compacted rows among them.
  ASSERT_TRUE(write_paced(8));
  ASSERT_TRUE(wait_all_registered(60s)) << "watermarks:" << watermarks() << "\n" << worker_->log_text();

  // Phase 4: an import file of 200 rows becomes one base fragment.
  constexpr uint64_t kImportVersion = 777;
  const ImportFile file = import_file(200, kImportVersion);
  OracleInput imported;
  imported.imported_rows = file.rows;
  ASSERT_TRUE(stack_->put_object(kFragBucket, "import/rows.imp", file.bytes).ok());
  vorn::ImportWriteRequest import;
  import.set_task_id(9);
  import.set_table_id(kTable);
  import.set_index_id(kIndex);
  import.set_file_location("s3://" + kFragBucket + "/import/rows.imp");
  import.set_frag_prefix("s3://" + kFragBucket + "/imported");
  auto status = model->import_write(worker_->grpc_address(), import);
  ASSERT_TRUE(status.ok()) << status.error().to_string();
  ASSERT_EQ(*status, vorn::Success);
  ASSERT_TRUE(model->wait_until([&] { return model->finished_imports().size() == 1; }, 60s)) << worker_->log_text();
  const auto finished = model->finished_imports().front();
  EXPECT_EQ(finished.status(), vorn::Success) << finished.error_message();

  // The node stops in order, then every fragment is judged.
  ASSERT_EQ(worker_->interrupt_and_wait(60s), std::optional<int>(0)) << worker_->log_text();
  OracleInput in = oracle_input();
  in.imported_rows = imported.imported_rows;
  const CdcModel m = gen_->snapshot();
  for (const ShardRecord& s : in.shards) {
    EXPECT_GE(s.registrations.size(), 3u) << "shard " << s.shard_id << " was cut too seldom to test much";
    ASSERT_EQ(s.compacted.size(), 1u) << "shard " << s.shard_id;
    EXPECT_GT(m.change_count(s.shard_id), 100u);
  }
  EXPECT_EQ(in.import_frags.size(), 1u);
  auto oracle = Oracle::create({stack_->s3_endpoint(), S3rver::kAccessKey, S3rver::kSecretKey, kFragBucket,
                                (dir_.path() / "oracle").string()});
  ASSERT_TRUE(oracle.ok()) << oracle.error().to_string();
  const OracleReport report = (*oracle)->check(in, m);
  std::printf("%s\n", report.summary().c_str());
  EXPECT_TRUE(report.ok()) << report.summary();
  EXPECT_TRUE(report.duplicates.empty());
}

}  // namespace
}  // namespace vorn::testing::e2e
