// Throughput of the index writer's caller side with one and with several
// client threads sharing one writer: adds (stamped and sent in opstamp order
// under the writer's publish lock) and deletes by term. Each iteration sends
// a fixed number of operations and commits, so the figure includes indexing
// by the worker threads.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "fulmex/src/index/index.h"
#include "fulmex/src/indexer/index_writer/index_writer.h"
#include "testing/temp_dir/temp_dir.h"

namespace {

using fulmex::indexer::index_writer::IndexWriter;

constexpr int kOpsPerIteration = 20'000;
const fulmex::schema::Field kUid(0);
const fulmex::schema::Field kKey(1);

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct Fixture {
  explicit Fixture(size_t workers) {
    vorn::base::log::set_filter("warn");
    fulmex::schema::SchemaBuilder b;
    (void)b.add_bytes_field("uid", fulmex::schema::BytesOptions().set_indexed().set_stored());
    (void)b.add_bytes_field("key", fulmex::schema::BytesOptions().set_indexed());
    auto index = fulmex::index::Index::create_in_dir(folder.path(), std::move(b).build());
    if (!index.ok()) return;
    auto w = IndexWriter::create(*index, workers, workers * 64'000'000ull);
    if (w.ok()) writer = std::move(*w);
  }
  vorn::testing::TempDir folder{"writer-concurrency-bench"};
  std::unique_ptr<IndexWriter> writer;
};

// Runs `op(client, i)` for kOpsPerIteration operations split over `clients`
// threads.
template <typename Op>
void run_clients(int clients, const Op& op) {
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int i = c; i < kOpsPerIteration; i += clients) op(c, i);
    });
  }
  for (std::thread& t : threads) t.join();
}

// Args: client threads, worker threads.
void BM_AddDocuments(benchmark::State& state) {
  Fixture f(static_cast<size_t>(state.range(1)));
  if (!f.writer) {
    state.SkipWithError("writer");
    return;
  }
  const int clients = static_cast<int>(state.range(0));
  int round = 0;
  for (auto _ : state) {
    run_clients(clients, [&](int, int i) {
      fulmex::document::CompactDoc d;
      const std::string uid = std::to_string(round) + "-" + std::to_string(i);
      (void)d.add_bytes(kUid, bytes_of(uid));
      (void)d.add_bytes(kKey, bytes_of(std::to_string(i % 64)));
      (void)f.writer->add_document(std::move(d));
    });
    if (!f.writer->commit().ok()) state.SkipWithError("commit");
    ++round;
  }
  state.SetItemsProcessed(state.iterations() * kOpsPerIteration);
}
BENCHMARK(BM_AddDocuments)
    ->ArgNames({"clients", "workers"})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Args({1, 2})
    ->Args({4, 2})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Deletes only: the weight is built outside the publish lock, the stamp and
// the queue push inside it.
void BM_DeleteTerms(benchmark::State& state) {
  Fixture f(1);
  if (!f.writer) {
    state.SkipWithError("writer");
    return;
  }
  const int clients = static_cast<int>(state.range(0));
  for (auto _ : state) {
    run_clients(clients, [&](int, int i) {
      const std::string key = std::to_string(i % 64);
      benchmark::DoNotOptimize(f.writer->delete_term(fulmex::schema::Term::from_field_bytes(kKey, bytes_of(key))));
    });
    if (!f.writer->commit().ok()) state.SkipWithError("commit");
  }
  state.SetItemsProcessed(state.iterations() * kOpsPerIteration);
}
BENCHMARK(BM_DeleteTerms)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(4)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
