// Fixed workloads on the per-row paths of the shard writer: building one
// compact document per row, writing its stored fields, building the delete
// term of its handle; and reading a schema as meta.json holds it.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "fulmex/common/write.h"
#include "fulmex/src/document/binary_value_serializer.h"
#include "fulmex/src/document/compact_doc.h"
#include "fulmex/src/schema/schema.h"
#include "fulmex/src/schema/schema_json.h"
#include "fulmex/src/schema/term.h"

namespace {

namespace schema = fulmex::schema;
using fulmex::document::CompactDoc;
using schema::Field;

const std::vector<std::uint8_t> kHandle = {0x74, 0x80, 0, 0, 0, 0, 0, 0, 0x5F, 0x72, 0x80, 0, 0, 0, 0, 0, 0, 0x2A};
const std::string kText = "the quick brown fox jumps over the lazy dog and keeps on running far";

// Fields are numbered in the order they are added: the handle is 0, the text columns 1 to 4 and
// the number 5. row_doc and the delete term use these numbers directly, so a field inserted here
// shifts them.
schema::Schema row_schema() {
  schema::SchemaBuilder b;
  (void)b.add_bytes_field("handle", schema::BytesOptions().set_indexed().set_stored());
  for (int i = 0; i < 4; ++i) {
    (void)b.add_text_field("column_" + std::to_string(i),
                           schema::TextOptions().set_indexing({}).set_stored());
  }
  (void)b.add_u64_field("column_-1024", schema::NumericOptions().set_fast());
  return std::move(b).build();
}

// Fills every field of row_schema once, with the same text in all four text columns.
CompactDoc row_doc() {
  CompactDoc d;
  (void)d.add_bytes(Field(0), kHandle);
  for (std::uint32_t i = 1; i <= 4; ++i) (void)d.add_text(Field(i), kText);
  (void)d.add_u64(Field(5), 42);
  return d;
}

void BM_CompactDocBuild(benchmark::State& state) {
  for (auto _ : state) {
    // The document is created and destroyed inside the loop, so its allocations and their release
    // are part of the time per row.
    CompactDoc d = row_doc();
    benchmark::DoNotOptimize(d.node_data().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompactDocBuild);

void BM_StoredFieldsFrame(benchmark::State& state) {
  // Schema and document are made once, outside the timing, which leaves only the serialization.
  const schema::Schema s = row_schema();
  const CompactDoc d = row_doc();
  for (auto _ : state) {
    // A fresh writer starts from an empty vector each time, so growing the output buffer is
    // measured too.
    fulmex::common::VecWriter out(std::vector<std::uint8_t>{});
    (void)fulmex::document::serialize_stored_fields(d, s, out);
    benchmark::DoNotOptimize(out.bytes().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoredFieldsFrame);

void BM_HandleDeleteTerm(benchmark::State& state) {
  for (auto _ : state) {
    // Field 0 is the handle, which row_schema makes indexed.
    schema::Term t = schema::Term::from_field_bytes(Field(0), kHandle);
    benchmark::DoNotOptimize(t.serialized_term().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleDeleteTerm);

void BM_SchemaJsonRead(benchmark::State& state) {
  schema::SchemaBuilder b;
  for (int i = 0; i < 20; ++i) {
    (void)b.add_text_field("column_" + std::to_string(i),
                           schema::TextOptions().set_indexing({}).set_stored());
  }
  // The JSON is written once and only parsing is timed. Pretty style adds line breaks and
  // indentation, and these count in the bytes per second reported below.
  const std::string json = schema::schema_to_json(std::move(b).build(), vorn::json::Style::kPretty);
  for (auto _ : state) {
    auto s = schema::schema_from_json(json);
    benchmark::DoNotOptimize(s.ok());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_SchemaJsonRead);

}  // namespace
BENCHMARK_MAIN();
