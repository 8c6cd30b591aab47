// Building one segment: documents with a text field (positions), an indexed
// and fast u64 and a fast text column, added and then finalized. Fixed
// workload: 20,000 documents of 12 words from a 2,000-word vocabulary.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "fulmex/src/index/index.h"
#include "fulmex/src/indexer/segment_writer/segment_writer.h"
#include "testing/temp_dir/temp_dir.h"

namespace {

using fulmex::indexer::segment_writer::AddOperation;
using fulmex::indexer::segment_writer::SegmentWriter;
using fulmex::schema::Field;

constexpr int kDocs = 20'000;

// The seed is fixed and the generator's sequence is set by the C++ standard, so each run indexes
// the same texts. Words run from w0 to w1999, each followed by a blank.
std::vector<std::string> make_texts() {
  std::mt19937_64 rng(7);
  std::vector<std::string> texts;
  for (int d = 0; d < kDocs; ++d) {
    std::string t;
    for (int w = 0; w < 12; ++w) t += "w" + std::to_string(rng() % 2'000) + " ";
    texts.push_back(std::move(t));
  }
  return texts;
}

// The order of adding sets the field numbers the loop below uses: body 0, id 1, tag 2.
fulmex::schema::Schema make_schema() {
  namespace s = fulmex::schema;
  s::SchemaBuilder b;
  (void)b.add_text_field("body", s::TextOptions().set_stored().set_indexing(
                                     s::TextFieldIndexing().set_record(s::IndexRecordOption::kWithFreqsAndPositions)));
  (void)b.add_u64_field("id", s::NumericOptions().set_indexed().set_fast());
  (void)b.add_text_field("tag", s::TextOptions().set_fast(s::FastFieldTextOptions::is_enabled(true)));
  return std::move(b).build();
}

void BM_BuildSegment(benchmark::State& state) {
  const std::vector<std::string> texts = make_texts();
  vorn::testing::TempDir folder;
  auto index = fulmex::index::Index::create_in_dir(folder.path(), make_schema());
  if (!index.ok()) {
    state.SkipWithError("index");
    return;
  }
  // The argument chooses whether finalizing is part of the timed work.
  const bool finalize = state.range(0) != 0;
  for (auto _ : state) {
    // Every iteration writes a new segment of the same index, so no writer continues an earlier
    // one's data.
    auto writer = SegmentWriter::for_segment(100'000'000, index->new_segment());
    if (!writer.ok()) {
      state.SkipWithError("writer");
      return;
    }
    for (int d = 0; d < kDocs; ++d) {
      // Building the document is timed along with adding it. The tag alternates, "even" for
      // document 0 and "odd" for document 1, so the column has two distinct values.
      AddOperation op;
      op.opstamp = static_cast<uint64_t>(d);
      (void)op.document.add_text(Field(0), texts[d]);
      (void)op.document.add_u64(Field(1), static_cast<uint64_t>(d));
      (void)op.document.add_text(Field(2), d % 2 ? "odd" : "even");
      if (!writer->add_document(std::move(op)).ok()) {
        state.SkipWithError("add");
        return;
      }
    }
    // Read before finalize, which consumes the writer. Each iteration overwrites the counter, so
    // the last one is reported.
    state.counters["mem_MiB"] = static_cast<double>(writer->mem_usage()) / 1048576.0;
    // With the argument 0 the test stops at the flag and the writer is dropped without being
    // finalized.
    if (finalize && !std::move(*writer).finalize().ok()) {
      state.SkipWithError("finalize");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
}
// Runs once without and once with finalizing; the difference between the two times is roughly what
// finalizing costs.
BENCHMARK(BM_BuildSegment)->Arg(0)->Arg(1)->ArgNames({"finalize"})->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
