// Delete queue, delete application and JSON term building on fixed
// workloads: queue throughput with several readers, applying deletes to a
// 1M-document segment, and walking a 24-leaf JSON object.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fulmex/src/core/json_utils/json_indexer.h"
#include "fulmex/src/document/owned_value.h"
#include "fulmex/src/indexer/deletes/delete_apply.h"
#include "fulmex/src/tokenizer/simple_tokenizer.h"

namespace {

using namespace fulmex;
using namespace fulmex::indexer::deletes;

// Plays a delete query with a known answer: it ignores the reader and hands out its stored ids in
// order, so the time goes to applying deletes, not to finding documents.
class FixedDocs final : public DeleteWeight {
 public:
  explicit FixedDocs(std::vector<uint32_t> docs) : docs_(std::move(docs)) {}
  Result<void> for_each_no_score(const DeleteReader&, const DocIdsCallback& fn) const override {
    // The last block takes what is left: 1,000 ids make 15 blocks of 64 and one of 40. An empty
    // list makes no call.
    for (size_t i = 0; i < docs_.size(); i += 64) {
      fn(std::span<const uint32_t>(docs_).subspan(i, std::min<size_t>(64, docs_.size() - i)));
    }
    return {};
  }

 private:
  std::vector<uint32_t> docs_;
};

class Reader final : public DeleteReader {
 public:
  // Also sizes the bitset in BM_ComputeDeletedBitset, so the ids listed there must stay below it;
  // the largest is 99 + 999 * 997 = 996,102.
  uint32_t max_doc() const override { return 1'000'000; }
  const bitpacker::ReadOnlyBitSet* alive_bitset() const override { return nullptr; }
};

// 10,000 pushes, each followed by 4 cursors reading it: one flush per push.
void BM_QueuePushAndFollow(benchmark::State& state) {
  for (auto _ : state) {
    DeleteQueue queue;
    // Copies of one cursor taken while the queue is empty, so each of them meets every push.
    std::vector<DeleteCursor> cursors(4, queue.cursor());
    for (Opstamp s = 0; s < 10'000; ++s) {
      // The weight can be null because this loop steps over operations without applying them.
      queue.push(DeleteOperation{s, nullptr});
      for (auto& c : cursors) {
        benchmark::DoNotOptimize(c.current());
        c.advance();
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_QueuePushAndFollow);

// 100 deletes of 1,000 documents each over a 1M-document segment.
void BM_ComputeDeletedBitset(benchmark::State& state) {
  DeleteQueue queue;
  // Taken before the pushes, so that it stands ahead of the first delete.
  DeleteCursor start = queue.cursor();
  for (uint32_t op = 0; op < 100; ++op) {
    std::vector<uint32_t> docs;
    // As op stays below the step of 997, no two operations share a document: op 0 takes 0, 997,
    // 1994 and op 1 takes 1, 998, 1995. Together they name 100,000 distinct documents.
    for (uint32_t i = 0; i < 1000; ++i) docs.push_back(op + i * 997);
    queue.push(DeleteOperation{op, std::make_unique<FixedDocs>(std::move(docs))});
  }
  Reader reader;
  for (auto _ : state) {
    // Cursor and full bitset are made anew in each iteration, so that each has the same deletes to
    // apply; filling the bitset is part of the measured time.
    DeleteCursor cursor = start;
    auto alive = bitpacker::BitSet::with_max_value_and_full(reader.max_doc());
    auto changed = compute_deleted_bitset(alive, reader, cursor, DocOpstampMapping::all_older(), 1000);
    benchmark::DoNotOptimize(changed);
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_ComputeDeletedBitset);

// Keeps no postings, only the sum of the key lengths it is given, which is also what
// total_num_tokens returns. The benchmark thus measures the JSON walk and term building without
// the cost of storing terms.
class CountingWriter final : public postings::PostingsWriter {
 public:
  Result<void> subscribe(uint32_t, uint32_t, std::span<const uint8_t> key, postings::IndexingContext&) override {
    bytes_ += key.size();
    return {};
  }
  Result<void> index_text(uint32_t doc, tokenizer_api::TokenStream& tokens, const schema::Term& t,
                          postings::IndexingContext& ctx, postings::PositionState& st) override {
    while (tokens.advance()) {
      VORN_RETURN_IF_ERROR(subscribe(doc, st.position_base, t.serialized_term(), ctx));
      // The position lives in the caller's state, so a later text given the same state continues
      // after this one.
      ++st.position_base;
    }
    return {};
  }
  fulmex::common::IoResult<void> serialize(std::span<const postings::TermEntry>, std::span<const std::string>,
                                           const postings::IndexingContext&, postings::FieldSerializer&) override {
    return {};
  }
  uint64_t total_num_tokens() const override { return bytes_; }

 private:
  uint64_t bytes_ = 0;
};

// One object of 8 members, each an object of a string, a number and a bool.
void BM_IndexJsonValue(benchmark::State& state) {
  using document::OwnedValue;
  OwnedValue::Object members;
  for (int i = 0; i < 8; ++i) {
    members.emplace_back("member" + std::to_string(i),
                         OwnedValue::object({{"name", OwnedValue::str("some short text")},
                                             {"count", OwnedValue::u64(static_cast<uint64_t>(i))},
                                             {"flag", OwnedValue::boolean(i % 2 == 0)}}));
  }
  const OwnedValue value = OwnedValue::object(std::move(members));
  auto analyzer = tokenizer::TextAnalyzer::from(tokenizer::SimpleTokenizer());
  schema::Term term = schema::Term::with_capacity(32);
  term.set_field_and_type(schema::Field(1), schema::Type::kJson);
  schema::JsonPathWriter path;
  CountingWriter writer;
  postings::IndexingContext ctx(16);
  core::json_utils::PathToUnorderedId paths;
  core::json_utils::IndexingPositionsPerPath positions;
  uint32_t doc = 0;
  for (auto _ : state) {
    // Each iteration indexes a new document, and positions left from the previous one would carry
    // over into it. The path ids are kept, so later iterations meet paths already seen.
    positions.clear();
    auto r = core::json_utils::index_json_value(doc++, value, analyzer, term, path, {writer, ctx, paths, positions});
    benchmark::DoNotOptimize(r);
  }
  // 8 members with 3 leaves each.
  state.SetItemsProcessed(state.iterations() * 24);
}
BENCHMARK(BM_IndexJsonValue);

}  // namespace
BENCHMARK_MAIN();
