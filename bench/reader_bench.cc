// The read side's hot paths: opening a segment reader (files mapped afresh,
// which includes the directory's footer checks, or already mapped), a cached per-field
// inverted-index lookup, taking the current searcher, and a document
// frequency over several segments. Fixed workloads on a temporary index.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "fulmex/src/reader/index_reader.h"
#include "fulmex/src/reader/test_segments.h"
#include "testing/temp_dir/temp_dir.h"

namespace {

using namespace fulmex;
namespace rt = fulmex::reader::testing;

// Four segments of 10,000 documents with 200 terms each, committed.
struct BenchIndex {
  BenchIndex() : index(index::Index::create_in_dir(dir.path(), rt::test_schema()).value()) {
    for (int s = 0; s < 4; ++s) {
      rt::SegmentContents contents;
      contents.max_doc = 10000;
      contents.total_tokens = 50000;
      for (int t = 0; t < 200; ++t) {
        std::vector<uint32_t> docs;
        for (uint32_t d = static_cast<uint32_t>(t); d < contents.max_doc; d += 50) docs.push_back(d);
        char name[16];
        std::snprintf(name, sizeof name, "term%03d", t);
        contents.terms.emplace(name, std::move(docs));
      }
      metas.push_back(rt::write_segment(index, contents));
    }
    rt::commit(index, metas, 1);
  }
  vorn::testing::TempDir dir;
  index::Index index;
  std::vector<index::SegmentMeta> metas;
};

BenchIndex& bench_index() {
  static BenchIndex* b = new BenchIndex();
  return *b;
}

void BM_OpenSegmentReader(benchmark::State& state) {
  BenchIndex& b = bench_index();
  const index::Segment segment = b.index.segment(b.metas[0]);
  for (auto _ : state) {
    auto reader = reader::SegmentReader::open(segment);
    benchmark::DoNotOptimize(reader);
  }
}
BENCHMARK(BM_OpenSegmentReader);

// The same with the files kept mapped by a live reader, as while a searcher
// holds the segment: only the parsing of the component files is left.
void BM_OpenSegmentReaderFilesMapped(benchmark::State& state) {
  BenchIndex& b = bench_index();
  const index::Segment segment = b.index.segment(b.metas[0]);
  const auto keep = reader::SegmentReader::open(segment);
  for (auto _ : state) {
    auto reader = reader::SegmentReader::open(segment);
    benchmark::DoNotOptimize(reader);
  }
}
BENCHMARK(BM_OpenSegmentReaderFilesMapped);

void BM_CachedInvertedIndex(benchmark::State& state) {
  BenchIndex& b = bench_index();
  const reader::SegmentReader r = reader::SegmentReader::open(b.index.segment(b.metas[0])).value();
  (void)r.inverted_index(rt::kBody);
  for (auto _ : state) {
    auto inverted = r.inverted_index(rt::kBody);
    benchmark::DoNotOptimize(inverted);
  }
}
BENCHMARK(BM_CachedInvertedIndex)->Threads(1)->Threads(4);

void BM_CurrentSearcher(benchmark::State& state) {
  static reader::IndexReader* r = nullptr;
  if (state.thread_index() == 0 && r == nullptr) {
    r = new reader::IndexReader(
        reader::IndexReaderBuilder(bench_index().index).reload_policy(reader::ReloadPolicy::kManual).try_into().value());
  }
  for (auto _ : state) {
    reader::Searcher s = r->searcher();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_CurrentSearcher)->Threads(1)->Threads(4);

void BM_DocFreqFourSegments(benchmark::State& state) {
  reader::IndexReader r =
      reader::IndexReaderBuilder(bench_index().index).reload_policy(reader::ReloadPolicy::kManual).try_into().value();
  const reader::Searcher s = r.searcher();
  const schema::Term term = rt::body_term("term123");
  for (auto _ : state) benchmark::DoNotOptimize(s.doc_freq(term));
}
BENCHMARK(BM_DocFreqFourSegments);

void BM_CreateSearcherFourSegments(benchmark::State& state) {
  reader::IndexReader r =
      reader::IndexReaderBuilder(bench_index().index).reload_policy(reader::ReloadPolicy::kManual).try_into().value();
  for (auto _ : state) benchmark::DoNotOptimize(r.reload());
}
BENCHMARK(BM_CreateSearcherFourSegments);

}  // namespace

BENCHMARK_MAIN();
