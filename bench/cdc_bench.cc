// One CDC object's worth of change-log lines: 100,000 INSERT records of about
// 300 bytes with three columns, each cut from the object's text, parsed,
// validated, checked against the shard's range and gathered into runs for
// the channel, as the reader does with every line. Beside it the bare parse of the same lines
// by the same JSON reader (well-formedness only): the floor of the work.
// Aim: at least 500k lines/s per core, at most 5x the bare parse.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "codec/base64.h"
#include "json/reader.h"
#include "vorn_shard/cdc/cdc_lines.h"
#include "vorn_shard/cdc/cdc_log_reader.h"

namespace {

using vorn::shard::cdc::CDCLog;
using vorn::shard::cdc::CDCLogReader;
using vorn::shard::cdc::LineCursor;

constexpr int kLines = 100'000;

const std::string& object_text() {
  static const std::string text = [] {
    std::string out;
    for (int i = 0; i < kLines; ++i) {
      const std::string handle = fmt::format("\x74\x80{:08}", i);
      std::string line = fmt::format(
          R"({{"id":{},"database":"shop","table":"orders","type":"INSERT","data":[{{"id":"{}",)"
          R"("title":"order number {} for the spring catalogue","body":"{}"}}],)"
          R"("_zedo":{{"commitTs":{},"rowkey":"{}"}}}})",
          i, i, i, "", 451234567890123456ull + i, vorn::codec::base64_encode(handle));
      // Pad the body column to a line of 300 bytes.
      const auto at = line.find(R"("body":"")") + 8;
      if (line.size() < 300) line.insert(at, std::string(300 - line.size(), 'x'));
      out += line;
      out += '\n';
    }
    return out;
  }();
  return text;
}

void BM_BareParse(benchmark::State& state) {
  const std::string& text = object_text();
  for (auto _ : state) {
    LineCursor lines(text);
    while (auto line = lines.next()) {
      vorn::json::Reader r(line->text);
      auto st = r.skip_value();
      auto end = r.finish();
      benchmark::DoNotOptimize(st.ok() && end.ok());
    }
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond);

void BM_ParseValidateRangeRun(benchmark::State& state) {
  const std::string& text = object_text();
  vorn::shard::utils::ShardMeta meta;
  meta.start_key = "\x74";
  meta.end_key = "\x75";
  auto [tx, rx] = vorn::system::async::channel<vorn::shard::cdc::CDCLogEntry>(1);
  auto client = std::make_shared<const vorn::common::s3::S3Client>(vorn::common::s3::S3ClientOptions{});
  auto reader = CDCLogReader::create(meta, client, std::move(tx), false);
  if (!reader.ok()) {
    state.SkipWithError(reader.error().to_string().c_str());
    return;
  }
  for (auto _ : state) {
    int64_t kept = 0;
    vorn::shard::cdc::CDCLogRun run;
    run.logs.reserve(vorn::shard::cdc::kMaxRunRecords);
    LineCursor lines(text);
    while (auto line = lines.next()) {
      if (vorn::shard::cdc::is_blank_line(line->text)) continue;
      auto log = CDCLog::parse(std::string(line->text), "p/CDC00000000000000000001.json", line->number);
      if (!log.ok() || !log->validate().ok() || !*reader->in_shard_range(*log)) {
        state.SkipWithError("a line was refused");
        return;
      }
      run.logs.push_back(std::move(*log));
      if (run.logs.size() >= vorn::shard::cdc::kMaxRunRecords) {
        benchmark::DoNotOptimize(run.logs.data());
        run.logs.clear();
      }
      ++kept;
    }
    benchmark::DoNotOptimize(kept);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseValidateRangeRun)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
