// The deleted-set file on 1,048,577 handles of 16 to 24 bytes (two row
// groups): write and read throughput in handle bytes, a merge of three
// interleaved lists, and the file size beside DuckDB's file of the same BLOB
// column (Snappy, ROW_GROUP_SIZE 1048576) when the test peers are installed.
// Reading ends in one owned string per handle, so copying the list is shown
// beside it as the floor.
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "testing/temp_dir/temp_dir.h"
#include "vorn_shard/utils/deleted_set/deleted_set.h"

namespace {

namespace fs = std::filesystem;
namespace ds = vorn::shard::utils::deleted_set;

constexpr size_t kHandles = 1'048'577;

// Ascending and distinct: an 8-byte big-endian row number, then 8 to 16
// bytes of a seeded random tail (a common-handle shape).
const std::vector<std::string>& handles() {
  static const std::vector<std::string> all = [] {
    std::mt19937_64 rng(29);
    std::vector<std::string> out;
    out.reserve(kHandles);
    for (uint64_t i = 0; i < kHandles; ++i) {
      std::string h(8, '\0');
      for (int b = 0; b < 8; ++b) h[b] = static_cast<char>(i >> (56 - 8 * b));
      const size_t tail = 8 + rng() % 9;
      for (size_t t = 0; t < tail; ++t) h.push_back(static_cast<char>(rng()));
      out.push_back(std::move(h));
    }
    return out;
  }();
  return all;
}

int64_t handle_bytes() {
  int64_t n = 0;
  for (const auto& h : handles()) n += static_cast<int64_t>(h.size());
  return n;
}

void BM_Write(benchmark::State& state) {
  vorn::testing::TempDir dir("deleted-set-bench");
  const std::string path = dir / "deleted_set";
  const std::vector<std::string_view> views(handles().begin(), handles().end());
  for (auto _ : state) {
    if (!ds::write_deleted_set(path, views).ok()) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(state.iterations() * handle_bytes());
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(path));
  // DuckDB's file of the same column, for the size comparison.
  const std::string duck = dir / "duckdb.parquet";
  const std::string cmd = "node " VORN_SOURCE_DIR "/testing/parquet/deleted_set_oracle.mjs duckdb-rewrite " +
                          path + " " + duck + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) == 0 && fs::exists(duck)) {
    state.counters["duckdb_file_bytes"] = static_cast<double>(fs::file_size(duck));
    state.counters["size_vs_duckdb"] = static_cast<double>(fs::file_size(path)) / static_cast<double>(fs::file_size(duck));
  }
}

void BM_Read(benchmark::State& state) {
  vorn::testing::TempDir dir("deleted-set-bench");
  const std::string path = dir / "deleted_set";
  const std::vector<std::string_view> views(handles().begin(), handles().end());
  if (!ds::write_deleted_set(path, views).ok()) state.SkipWithError("write failed");
  for (auto _ : state) {
    auto got = ds::read_deleted_set(path);
    if (!got.ok() || !got->has_value() || (*got)->size() != kHandles) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * handle_bytes());
}

// The floor of any reader that hands out owned strings: copying the list.
void BM_CopyHandles(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::string> copy(handles().begin(), handles().end());
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(state.iterations() * handle_bytes());
}

// Three lists taking every third handle, merged back into the whole list.
void BM_Merge3(benchmark::State& state) {
  vorn::testing::TempDir dir("deleted-set-bench");
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<ds::DeletedSet> sets(3);
    for (size_t i = 0; i < kHandles; ++i) sets[i % 3].push_back(handles()[i]);
    state.ResumeTiming();
    if (!ds::merge_deleted_sets(dir.path().string(), std::move(sets)).ok()) state.SkipWithError("merge failed");
  }
  state.SetBytesProcessed(state.iterations() * handle_bytes());
}

BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyHandles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Merge3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
