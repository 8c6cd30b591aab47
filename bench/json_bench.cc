// Reading and writing the JSON the worker handles at start of every import
// (a table description) and per change-log record (small flat objects).
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "json/value.h"
#include "json/writer.h"
#include "vorn_grpc/zedo_types/table_info.h"
#include "vorn_system/readable/readable_duration.h"
#include "vorn_system/readable/readable_size.h"

namespace {

// A table of `n` columns with one full-text index over every string column.
std::string table_json(int n) {
  std::string cols, idx_cols;
  for (int i = 0; i < n; ++i) {
    if (i) cols += ",";
    // Odd positions are the string columns: with n = 8, the columns with ids 2, 4, 6 and 8 are
    // text and go into the index, the other four do not.
    bool text = i % 2 == 1;
    cols += fmt::format(
        R"({{"id":{0},"name":{{"O":"Col{0}","L":"col{0}"}},"offset":{0},"state":5,)"
        R"("type":{{"Tp":{1},"Flag":{2},"Flen":{3},"Decimal":0,"Charset":"utf8mb4",)"
        R"("Collate":"utf8mb4_bin","Elems":null,"ElemsIsBinaryLit":null,"Array":false}}}})",
        i + 1, text ? 15 : 8, i == 0 ? 3 : 0, text ? 255 : 20);
    if (text) {
      // The separator depends on what the list already holds, not on i: the first text column
      // comes at i = 1, where a test on i would put a comma before the first entry.
      if (!idx_cols.empty()) idx_cols += ",";
      idx_cols += fmt::format(R"({{"name":{{"O":"Col{0}","L":"col{0}"}},"offset":{1},"length":-1}})",
                              i + 1, i);
    }
  }
  return fmt::format(
      R"({{"id":112,"name":{{"O":"Orders","L":"orders"}},"charset":"utf8mb4",)"
      R"("collate":"utf8mb4_bin","cols":[{}],"index_info":[{{"id":3,)"
      R"("idx_name":{{"O":"Fts","L":"fts"}},"tbl_name":null,"idx_cols":[{}],"index_type":8,)"
      R"("is_unique":false,"is_primary":false,"is_invisible":false,"is_global":false,)"
      R"("mv_index":false,"full_text_index":{{"parser_type":"STANDARD_V1"}}}}],)"
      R"("pk_is_handle":true,"is_common_handle":false,"update_timestamp":451234567890123456,)"
      R"("version":5}})",
      cols, idx_cols);
}

void BM_TableInfoFromJson(benchmark::State& state) {
  // Built once ahead of the loop, which keeps making the text out of the timing.
  const std::string doc = table_json(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto t = vorn::grpc::zedo_types::TableInfo::from_json(doc);
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
// 8 columns carry 4 text ones and 256 carry 128, so the two runs show how the cost grows with the
// table's width.
BENCHMARK(BM_TableInfoFromJson)->Arg(8)->Arg(256);

const char* kRecord =
    R"({"op":"insert","rowkey":"AAAAAAAAAAE=","ts":451234567890123456,)"
    R"("values":{"column_2":"the quick brown fox jumps over the lazy dog","column_3":12345}})";

void BM_DomParseRecord(benchmark::State& state) {
  const std::string doc = kRecord;
  for (auto _ : state) {
    auto v = vorn::json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_DomParseRecord);

void BM_WritePretty(benchmark::State& state) {
  // The 64-column tree is parsed once before the loop; each pass then writes a new string, so its
  // allocation counts in the time.
  auto v = vorn::json::parse(table_json(64));
  for (auto _ : state) {
    std::string out = vorn::json::to_json(*v, vorn::json::Style::kPretty);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WritePretty);

void BM_ReadableParse(benchmark::State& state) {
  for (auto _ : state) {
    // Both parses share one iteration, so the reported time is their sum and does not tell which
    // of them changed.
    auto s = vorn::system::readable::ReadableSize::from_str("128MiB");
    auto d = vorn::system::readable::ReadableDuration::from_str("1h 30m 15s 250ms");
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_ReadableParse);

}  // namespace

BENCHMARK_MAIN();
