// The term weight's delete path and scored scans over real postings: one
// term of 1,000,000 documents (gaps 1..4, frequencies 1..3, fieldnorm ids
// 1..40) written through the postings writer and the term dictionary.
// Figures: documents handed over per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "fulmex/common/write.h"
#include "fulmex/ownedbytes/file_slice.h"
#include "fulmex/src/fieldnorm/fieldnorm_code.h"
#include "fulmex/src/postings/field_serializer.h"
#include "fulmex/src/query/term_query.h"

namespace {

using namespace fulmex;
using namespace fulmex::query;

// Documents that hold the term. The segment's id range is larger, because the gaps leave ids
// without it.
constexpr uint32_t kDocs = 1'000'000;

// Unwraps a result or aborts, so a broken setup can't yield a figure. For a void result the return
// is compiled out and the function returns void; otherwise the value is moved out.
template <typename R>
auto must(R r) {
  if (!r.ok()) std::abort();
  if constexpr (!std::is_void_v<typename R::value_type>) return std::move(r).value();
}

// Passes the serializer's keys and term infos straight to a real dictionary builder, so the term
// can later be looked up by its key rather than by a TermInfo kept aside.
struct Sink final : postings::TermDictionarySink {
  termdict::TermDictionaryBuilder b;
  explicit Sink(termdict::TermDictionaryBuilder x) : b(std::move(x)) {}
  common::IoResult<void> insert_key(std::span<const uint8_t> t) override { return b.insert_key(t); }
  common::IoResult<void> insert_value(const termdict::TermInfo& i) override { return b.insert_value(i); }
  common::IoResult<void> finish() override { return b.finish(); }
};

// One fieldnorm id per document, indexed directly by document id. There is no bounds check, so ids
// must cover every document the serializer writes.
struct Norms final : postings::FieldNormLookup {
  std::vector<uint8_t> ids;
  uint32_t num_docs() const override { return static_cast<uint32_t>(ids.size()); }
  uint8_t fieldnorm_id(uint32_t d) const override { return ids[d]; }
  uint32_t id_to_fieldnorm(uint8_t id) const override { return fieldnorm::id_to_fieldnorm(id); }
};

// A complete segment held in memory, built by its constructor and only read afterwards. The Field
// argument is ignored: every field gets the same index and fieldnorms, which is enough for a
// schema with one field.
class BenchSegment final : public SegmentSource {
 public:
  // Draws all documents before writing any, because the serializer is given the fieldnorms and a
  // total that both depend on the final id range.
  BenchSegment() {
    std::mt19937 rng(7);
    std::vector<std::pair<uint32_t, uint32_t>> docs;
    uint32_t d = 0;
    for (uint32_t i = 0; i < kDocs; ++i) {
      docs.emplace_back(d, 1 + rng() % 3);
      // Advances after recording, so ids start at 0 and d ends 1 to 4 past the last document. Gaps
      // 2 and 3 give documents 0 and 2 and a max_doc of 5.
      d += 1 + rng() % 4;
    }
    max_doc_ = d;
    norms_.ids.resize(d);
    // Ids without the term get a norm too, since the lookup is by document id.
    for (auto& id : norms_.ids) id = static_cast<uint8_t>(1 + rng() % 40);
    common::VecWriter postings_out, dict_out;
    Sink sink(must(termdict::TermDictionaryBuilder::create(dict_out)));
    // The total is 20 per document, computed in 64 bits. weight() uses the same figure as 20.0f,
    // so change the two together.
    auto fs = must(postings::FieldSerializer::create(schema::IndexRecordOption::kWithFreqs, uint64_t{d} * 20,
                                                     &norms_, postings_out, nullptr, sink));
    const uint8_t key[] = {'a'};
    must(fs.new_term(key, kDocs, true));
    for (auto [doc, tf] : docs) fs.write_doc(doc, tf, {});
    must(fs.close_term());
    must(fs.close());
    // The buffers are taken only after the term and the serializer are closed; taken earlier, they
    // could lack the end of the data.
    index_ = std::make_shared<InvertedIndex>(
        must(termdict::TermDictionary::open(ownedbytes::FileSlice::from(std::move(dict_out).take()))),
        must(postings::InvertedIndexReader::open(ownedbytes::FileSlice::from(std::move(postings_out).take()),
                                                 ownedbytes::FileSlice::empty(),
                                                 schema::IndexRecordOption::kWithFreqs)));
    fieldnorms_ = must(fieldnorm::FieldNormReader::open(ownedbytes::FileSlice::from(norms_.ids)));
  }
  uint32_t max_doc() const override { return max_doc_; }
  // Null means no document is deleted, so the scans have all 1,000,000 to hand over.
  const bitpacker::ReadOnlyBitSet* alive_bitset() const override { return nullptr; }
  Result<std::shared_ptr<const InvertedIndex>> inverted_index(schema::Field) const override {
    return std::shared_ptr<const InvertedIndex>(index_);
  }
  Result<std::optional<fieldnorm::FieldNormReader>> fieldnorm_reader(schema::Field) const override {
    return fieldnorms_;
  }

 private:
  uint32_t max_doc_ = 0;
  Norms norms_;
  std::shared_ptr<const InvertedIndex> index_;
  std::optional<fieldnorm::FieldNormReader> fieldnorms_;
};

// Built on first use and shared by all benchmarks. The object is never deleted, so no destructor
// runs at exit.
const BenchSegment& segment() {
  static const BenchSegment* s = new BenchSegment();
  return *s;
}

// The body field is added first, which is why weight() can name it as Field(0).
schema::Schema bench_schema() {
  schema::SchemaBuilder b;
  schema::TextFieldIndexing freqs;
  freqs.set_record(schema::IndexRecordOption::kWithFreqs);
  must(b.add_text_field("body", schema::TextOptions().set_indexing(freqs)));
  return std::move(b).build();
}

// Without scoring the weight comes from the query itself, as a delete would get it. With scoring
// it is built directly from fixed statistics, so no searcher has to gather them. The schema is
// static, so it outlives the call.
TermWeight weight(bool scoring) {
  static const schema::Schema schema = bench_schema();
  const TermQuery q(schema::Term::from_field_text(schema::Field(0), "a"), schema::IndexRecordOption::kWithFreqs);
  if (!scoring) return must(q.specialized_weight(scoring_disabled(schema)));
  // Statistics of the one segment, fixed by hand.
  return TermWeight(q.term(), schema::IndexRecordOption::kWithFreqs,
                    Bm25Weight::for_one_term(kDocs, segment().max_doc(), 20.0f), true);
}

void BM_ForEachNoScore(benchmark::State& state) {
  const TermWeight w = weight(false);
  for (auto _ : state) {
    uint64_t sum = 0;
    // The callback gets ids in batches, so adding up the sizes counts the documents without
    // touching each id.
    must(w.for_each_no_score(segment(), [&](std::span<const DocId> ids) { sum += ids.size(); }));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
}
BENCHMARK(BM_ForEachNoScore)->Unit(benchmark::kMillisecond);

void BM_ForEachScored(benchmark::State& state) {
  const TermWeight w = weight(true);
  for (auto _ : state) {
    float sum = 0;
    // Here the callback runs once per document. The sum only keeps the scores in use; its rounding
    // as a float doesn't matter.
    must(w.for_each(segment(), [&](DocId, Score s) { sum += s; }));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
}
BENCHMARK(BM_ForEachScored)->Unit(benchmark::kMillisecond);

// Top-1 style pruning: the threshold rises with every hand-over.
void BM_ForEachPruning(benchmark::State& state) {
  const TermWeight w = weight(true);
  for (auto _ : state) {
    uint64_t calls = 0;
    // The returned score becomes the new threshold. With scores 1.2, 0.9 and 1.5, the first and
    // third are handed over and the second is pruned, so calls ends at 2.
    must(w.for_each_pruning(0.0f, segment(), [&](DocId, Score s) {
      ++calls;
      return s;
    }));
    benchmark::DoNotOptimize(calls);
  }
  // Counts all documents of the term, not the hand-overs, so the rate can be set against the
  // unpruned scan and shows what pruning saves.
  state.SetItemsProcessed(state.iterations() * kDocs);
}
BENCHMARK(BM_ForEachPruning)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
