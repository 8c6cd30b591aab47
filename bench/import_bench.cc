// Import file reading in memory: the record framing alone (aim: at least
// 1 GB/s), and framing plus row decoding into index and primary-key texts.
// Workload: 200,000 records of the sample table (bigint key, two varchar
// columns of 200 and 40 bytes), read 256 KiB at a time.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "testing/import_file/import_file_builder.h"
#include "vorn_import/file.h"

namespace {

namespace tf = vorn::testing::import_file;
using vorn::importing::File;

const std::string& workload() {
  static const std::string bytes = [] {
    tf::ImportFileBuilder b;
    b.description(tf::table_json(tf::sample_table())).doc_version(1);
    const std::string body(200, 'b'), title(40, 't');
    for (int64_t i = 0; i < 200000; ++i) {
      b.record(tf::record_key(42, tf::datum_int(i)), tf::row_v2({{2, body}, {3, title}}));
    }
    return b.bytes();
  }();
  return bytes;
}

boost::asio::awaitable<void> read(bool decode, uint64_t* rows) {
  auto file = co_await File::from_source(std::make_unique<vorn::importing::MemoryByteSource>(workload(), 256 * 1024), 7);
  if (!file.ok()) std::abort();
  zedo_query_datatype::EvalContext ctx;
  for (;;) {
    if (decode) {
      auto row = co_await file->next(ctx);
      if (!row.ok()) std::abort();
      if (std::holds_alternative<vorn::importing::EndOfFile>(*row)) co_return;
    } else {
      auto kv = co_await file->next_record();
      if (!kv.ok()) std::abort();
      if (!*kv) co_return;
    }
    ++*rows;
  }
}

void run(benchmark::State& state, bool decode) {
  const size_t bytes = workload().size();
  uint64_t rows = 0;
  for (auto _ : state) {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, read(decode, &rows), boost::asio::detached);
    io.run();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

void BM_ImportRecordFraming(benchmark::State& state) { run(state, false); }
void BM_ImportRecordsDecoded(benchmark::State& state) { run(state, true); }

}  // namespace

BENCHMARK(BM_ImportRecordFraming)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportRecordsDecoded)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
