// The inputs of a benchmarked compaction: delta fragments built with the
// real fragment writer and uploaded the way a shard uploads them, each one
// updating a tenth of the previous one's rows, so that the merge has
// duplicates to drop. Shared by the compaction benches.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "testing/runtime/test_runtime.h"
#include "vorn_common/s3/client.h"
#include "vorn_grpc/generated/vorn.pb.h"
#include "vorn_shard/utils/s3/upload_frag.h"
#include "vorn_shard/utils/schema/index_meta.h"
#include "vorn_shard/utils/schema/test_columns.h"
#include "vorn_shard/writer/frag_writer.h"

namespace vorn::bench {

// A Full compaction of shard 1 (keys "row" to "rox", table 1, index 1),
// its output under `bucket`/out; the inputs are added by put_compaction_inputs.
inline CompactFragRequest compaction_request(const std::string& bucket) {
  CompactFragRequest req;
  req.mutable_shard()->set_shard_id(1);
  req.mutable_shard()->set_start_key("row");
  req.mutable_shard()->set_end_key("rox");
  req.set_table_id(1);
  req.set_index_id(1);
  req.mutable_upload_location()->set_bucket(bucket);
  req.mutable_upload_location()->set_prefix("out");
  req.set_compact_type(CompactKind::Full);
  return req;
}

struct CompactionInputs {
  int fragments = 4;
  uint64_t rows = 0;                                  // per fragment
  uint64_t mem_budget = 0;                            // of each fragment's writer
  std::function<std::string(uint64_t)> handle;        // row -> handle bytes, ordered as the row
  std::function<std::string(uint64_t, int)> text;     // row, fragment -> indexed text
};

// Builds the fragments under `local_root`, uploads them to `bucket`/in and
// adds each to `req`'s inputs. The error names the step that failed.
inline base::Status put_compaction_inputs(testing::TestRuntime& rt,
                                          const std::shared_ptr<const common::s3::S3Client>& client,
                                          const std::string& bucket, const std::string& local_root,
                                          const CompactionInputs& in, CompactFragRequest& req) {
  namespace tc = shard::utils::schema::test_columns;
  shard::utils::schema::IndexMeta meta({tc::col(2, 15)}, {tc::col(1, 8, 0, true)});
  auto schema = *meta.build_index_schema();
  const uint64_t stride = in.rows - in.rows / 10;
  for (int f = 0; f < in.fragments; ++f) {
    const std::string path = local_root + "/f" + std::to_string(f);
    shard::writer::FragWriterBuilder b;
    b.local_data_path(local_root).frag_path(path).schema(schema).index_num_threads(2).index_mem_budget(in.mem_budget)
        .is_base(false).cdc_s3_last_file("cdc/1.json");
    auto frag = b.build();
    if (!frag.ok()) return std::move(frag).error().context("input fragment writer");
    const uint64_t first = 1 + f * stride;
    for (uint64_t r = first; r < first + in.rows; ++r) {
      shard::writer::RawDoc raw;
      raw.index_column_values = {{2, in.text(r, f)}};
      raw.pk_column_values = {{1, std::to_string(r)}};
      auto doc = shard::writer::FulmexDoc::create(in.handle(r), 1 + f, raw, schema, meta.index_columns(),
                                                  meta.pk_columns());
      if (!doc.ok()) return std::move(doc).error().context("input document");
      if (auto added = frag->add_fulmex_doc(std::move(*doc)); !added.ok()) {
        return std::move(added).error().context("input document");
      }
    }
    auto done = frag->finalize();
    if (!done.ok()) return std::move(done).error().context("input finalize");
    shard::utils::s3::HandleStat stat{in.rows, shard::utils::handle::Handle(in.handle(first)),
                                      shard::utils::handle::Handle(in.handle(first + in.rows / 2)),
                                      shard::utils::handle::Handle(in.handle(first + in.rows - 1))};
    auto up = [](std::shared_ptr<const common::s3::S3Client> c, std::string bucket, std::string root,
                 std::string path, std::vector<fulmex::index::SegmentId> ids, shard::utils::s3::HandleStat stat)
        -> boost::asio::awaitable<std::optional<base::Result<FragMeta>>> {
      std::string prefix = "in";
      auto r = co_await shard::utils::s3::upload_frag(std::move(c), std::move(bucket), std::move(prefix),
                                                      std::move(root), std::move(path), std::move(ids),
                                                      std::move(stat));
      co_return r;
    };
    auto r = rt.run(up(client, bucket, local_root, path, done->seg_ids, stat), std::chrono::seconds(600));
    if (!r || !*r) return base::Error("input upload: did not end in 600 s");
    if (!(*r)->ok()) return std::move(**r).error().context("input upload");
    *req.add_input_frags() = ***r;
  }
  return base::ok_status();
}

}  // namespace vorn::bench
