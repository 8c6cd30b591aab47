// What the reader's decode jobs do with each change-log line, on the pipeline
// bench's row shape (the text table: an id and a body of about 100 bytes of
// prose): parse, validate, check the handle against the shard's range, build
// the document and free the rows. 100,000 INSERT lines, one core.
// Beside it the parse alone, so each step's share shows.
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "testing/local_stack/local_stack.h"
#include "vorn_shard/cdc/cdc_lines.h"
#include "vorn_shard/cdc/cdc_log.h"
#include "vorn_shard/utils/handle_range.h"
#include "vorn_shard/utils/schema/index_meta.h"
#include "vorn_shard/writer/fulmex_doc.h"

namespace {

using vorn::shard::cdc::CDCLog;
using vorn::shard::cdc::LineCursor;
using vorn::shard::writer::DocFields;
using vorn::shard::writer::FulmexDoc;

constexpr int kLines = 100'000;
// Shared by the object's records, as the reader does.
const auto kObjectKey = std::make_shared<const std::string>("t_1/s_1/CDC00000000000000000001.json");

const std::string& object_text() {
  static const std::string text = [] {
    static const char* const kWords[] = {"the",   "river", "ran",    "past",  "an",    "old",    "mill",
                                         "where", "seven", "swans",  "slept", "under", "willow", "boughs",
                                         "and",   "grey",  "stones", "kept",  "their", "quiet",  "count"};
    std::string out;
    unsigned seed = 7;
    for (int i = 0; i < kLines; ++i) {
      std::string body;
      while (body.size() < 100) {
        seed = seed * 1103515245u + 12345u;
        if (!body.empty()) body += ' ';
        body += kWords[(seed >> 16) % std::size(kWords)];
      }
      const std::string handle = fmt::format("r{:09}", i);
      out += vorn::testing::cdc_line("INSERT", handle, i + 1, body, 451234567890123456ull + i);
      out += '\n';
    }
    return out;
  }();
  return text;
}

DocFields fields() {
  const vorn::AddShardRequest shard = vorn::testing::text_shard(1, "a", "z", "cdc", "p/", "frags", "f");
  auto meta = vorn::shard::utils::schema::IndexMeta::create(shard.table_info(), shard.index_info());
  auto schema = meta->build_index_schema();
  return *DocFields::resolve(*schema, meta->index_columns(), meta->pk_columns());
}

void BM_Parse(benchmark::State& state) {
  const std::string& text = object_text();
  for (auto _ : state) {
    LineCursor lines(text);
    while (auto line = lines.next()) {
      auto log = CDCLog::decode(std::string(line->text), kObjectKey, line->number);
      benchmark::DoNotOptimize(log.ok());
    }
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_ParseValidateRangeDocument(benchmark::State& state) {
  const std::string& text = object_text();
  const DocFields doc_fields = fields();
  auto range = vorn::shard::utils::handle::HandleRange::half_open("a", "z");
  for (auto _ : state) {
    std::vector<CDCLog> kept;
    kept.reserve(256);
    LineCursor lines(text);
    while (auto line = lines.next()) {
      auto log = CDCLog::decode_borrowed(line->text, kObjectKey, line->number);
      if (!log.ok() || !log->validate().ok() || !log->handle() || !range->contains(*log->handle())) {
        state.SkipWithError("a line was refused");
        return;
      }
      log->set_document(FulmexDoc::create(log->handle()->bytes(), *log->version(), *log, doc_fields));
      log->drop_rows();
      log->forget_line();
      kept.push_back(std::move(*log));
      // The reader's jobs hand on 256 lines at a time.
      if (kept.size() == 256) kept.clear();
    }
    benchmark::DoNotOptimize(kept.data());
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseValidateRangeDocument)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
