// The memory budget of the index writers against their thread count: the
// loader takes exactly the pairs the engine's index writer opens with, and
// refuses the others at start with a report that names both keys.
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fulmex/src/index/index.h"
#include "fulmex/src/indexer/index_writer/index_writer.h"
#include "fulmex/src/schema/schema.h"
#include "testing/temp_dir/temp_dir.h"
#include "vorn_shard/config/worker_node_config.h"

namespace vorn::shard::config {
namespace {

struct Pair {
  const char* what;
  std::string budget;                  // the TOML value as written; empty: key absent
  std::optional<std::int64_t> threads;  // absent: key absent
  std::uint64_t budget_bytes;
  std::uint64_t thread_count;
  // The report's last line; empty: the pair loads.
  std::string message;
};

std::string below(std::uint64_t budget, std::uint64_t threads, std::uint64_t per_thread) {
  return fmt::format(
      "invalid value: `index_mem_budget` = {} bytes over `index_num_threads` = {} is {} bytes per indexing thread, "
      "expected at least 15000000 bytes per thread, the index writer's limit",
      budget, threads, per_thread);
}

std::string above(std::uint64_t budget, std::uint64_t threads, std::uint64_t per_thread) {
  return fmt::format(
      "invalid value: `index_mem_budget` = {} bytes over `index_num_threads` = {} is {} bytes per indexing thread, "
      "expected at most 4293967294 bytes per thread, the index writer's limit",
      budget, threads, per_thread);
}

constexpr std::uint64_t kDefaultBudget = 134'217'728;
constexpr char kZeroThreads[] = "invalid value: integer `0`, expected a positive number of indexing threads";

// Both sides of both limits, the share rounded down as the engine rounds it,
// and either key left to its default.
const Pair kPairs[] = {
    {"the sample budget over 8 threads", "'128MiB'", 8, kDefaultBudget, 8, ""},
    {"the sample budget over 9 threads", "'128MiB'", 9, kDefaultBudget, 9, below(kDefaultBudget, 9, 14'913'080)},
    {"the default budget over 9 threads", "", 9, kDefaultBudget, 9, below(kDefaultBudget, 9, 14'913'080)},
    {"the default budget over 8 threads", "", 8, kDefaultBudget, 8, ""},
    {"the least share, one thread", "15000000", 1, 15'000'000, 1, ""},
    {"the least share, default thread count", "15000000", std::nullopt, 15'000'000, 1, ""},
    {"one byte below the least share, default thread count", "14999999", std::nullopt, 14'999'999, 1,
     below(14'999'999, 1, 14'999'999)},
    {"the least share, two threads", "30000000", 2, 30'000'000, 2, ""},
    {"a half byte short of it, rounded down", "29999999", 2, 29'999'999, 2, below(29'999'999, 2, 14'999'999)},
    {"a half byte over it, rounded down", "30000001", 2, 30'000'001, 2, ""},
    {"a zero budget", "0", 1, 0, 1, below(0, 1, 0)},
    {"the largest share, one thread", "4293967294", 1, 4'293'967'294, 1, ""},
    {"one byte over the largest share", "4293967295", 1, 4'293'967'295, 1,
     above(4'293'967'295, 1, 4'293'967'295)},
    {"4 GiB for one thread", "'4GiB'", 1, 4'294'967'296, 1, above(4'294'967'296, 1, 4'294'967'296)},
    {"4 GiB for two threads", "'4GiB'", 2, 4'294'967'296, 2, ""},
    {"the largest share over two threads, rounded down", "8587934589", 2, 8'587'934'589, 2, ""},
    {"one byte over the largest share over two threads", "8587934590", 2, 8'587'934'590, 2,
     above(8'587'934'590, 2, 4'293'967'295)},
    {"every thread the loader takes, each with the least share", "15360000000", 1024, 15'360'000'000, 1024, ""},
    {"every thread the loader takes, a byte short", "15359999999", 1024, 15'359'999'999, 1024,
     below(15'359'999'999, 1024, 14'999'999)},
    {"a budget too large for any thread count the loader takes", "'8TiB'", 1024, 8'796'093'022'208, 1024,
     above(8'796'093'022'208, 1024, 8'589'934'592)},
    {"no threads", "'128MiB'", 0, kDefaultBudget, 0, kZeroThreads},
};

// s3 on lines 1-3, the frag_writer header on line 4, its data folder on 5,
// then the pair: the budget first, when given.
std::string config_text(const Pair& p) {
  std::string fw = "[frag_writer]\nlocal_data_path = '/d'\n";
  if (!p.budget.empty()) fw += "index_mem_budget = " + p.budget + "\n";
  if (p.threads) fw += fmt::format("index_num_threads = {}\n", *p.threads);
  return "[s3]\naccess_key = 'a'\nsecret_key = 's'\n" + fw + "[server]\nheartbeat_interval = '1s'\n";
}

TEST(BudgetPerThread, EachPairLoadsOrIsRefusedWithItsText) {
  for (const Pair& p : kPairs) {
    const auto r = WorkerNodeConfig::load_from_string(config_text(p));
    if (p.message.empty()) {
      ASSERT_TRUE(r.ok()) << p.what << ": " << r.error().to_string();
      EXPECT_EQ(r->frag_writer.index_mem_budget.bytes(), p.budget_bytes) << p.what;
      EXPECT_EQ(r->frag_writer.index_num_threads, p.thread_count) << p.what;
      continue;
    }
    ASSERT_FALSE(r.ok()) << p.what;
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kInvalidInput) << p.what;
    const std::string text = r.error().to_string();
    EXPECT_TRUE(text.starts_with("TOML parse error at line ")) << p.what << "\n" << text;
    EXPECT_TRUE(text.ends_with("\n" + p.message + "\n")) << p.what << "\n" << text;
  }
}

// The whole report: at the budget when the file gives it, else at the thread
// count, whichever of the two stands first.
TEST(BudgetPerThread, TheReportStandsAtTheBudgetOrElseAtTheThreadCount) {
  const auto with_budget = WorkerNodeConfig::load_from_string(
      "[frag_writer]\nindex_num_threads = 9\nlocal_data_path = '/d'\nindex_mem_budget = \"128MiB\"\n");
  ASSERT_FALSE(with_budget.ok());
  EXPECT_EQ(with_budget.error().to_string(),
            "TOML parse error at line 4, column 20\n"
            "  |\n"
            "4 | index_mem_budget = \"128MiB\"\n"
            "  |" + std::string(20, ' ') + "^^^^^^^^\n" +
                below(kDefaultBudget, 9, 14'913'080) + "\n");

  const auto default_budget = WorkerNodeConfig::load_from_string(
      "frag_writer = { local_data_path = '/d', index_num_threads = 10 }\n");
  ASSERT_FALSE(default_budget.ok());
  EXPECT_EQ(default_budget.error().to_string(),
            "TOML parse error at line 1, column 61\n"
            "  |\n"
            "1 | frag_writer = { local_data_path = '/d', index_num_threads = 10 }\n"
            "  |" + std::string(61, ' ') + "^^\n" +
                below(kDefaultBudget, 10, 13'421'772) + "\n");
}

// A required key absent is reported before the pair; a bad value of a later
// section after it, as the sections stand in the file.
TEST(BudgetPerThread, TakesItsTurnAmongTheSectionsChecks) {
  const auto missing = WorkerNodeConfig::load_from_string("[frag_writer]\nindex_num_threads = 9\n");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().to_string().ends_with("\nmissing field `local_data_path`\n"))
      << missing.error().to_string();

  const auto later = WorkerNodeConfig::load_from_string(
      "[frag_writer]\nlocal_data_path = '/d'\nindex_num_threads = 9\n[server]\nheartbeat_interval = 5\n");
  ASSERT_FALSE(later.ok());
  EXPECT_TRUE(later.error().to_string().ends_with("\n" + below(kDefaultBudget, 9, 14'913'080) + "\n"))
      << later.error().to_string();
}

// The engine itself agrees with every verdict: what loads, its index writer
// opens with; what is refused, it refuses too. Pairs past a few threads stay
// out, as an accepted one would start that many workers.
TEST(BudgetPerThread, TheEnginesIndexWriterAgrees) {
  testing::TempDir dir("config-budget");
  fulmex::schema::SchemaBuilder b;
  ASSERT_TRUE(b.add_text_field("body", fulmex::schema::TextOptions()).ok());
  auto index = fulmex::index::Index::create_in_dir(dir.path(), std::move(b).build());
  ASSERT_TRUE(index.ok()) << index.error().to_string();
  int checked = 0;
  for (const Pair& p : kPairs) {
    if (p.thread_count > 16) continue;
    auto w = fulmex::indexer::index_writer::IndexWriter::create(*index, p.thread_count, p.budget_bytes);
    EXPECT_EQ(w.ok(), p.message.empty()) << p.what << (w.ok() ? "" : ": " + w.error().to_string());
    ++checked;
  }
  EXPECT_GE(checked, 15);
}

}  // namespace
}  // namespace vorn::shard::config
