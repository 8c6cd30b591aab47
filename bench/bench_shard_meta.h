// The shard that the pipeline benches run: table 1, index 2, every handle
// from "\x01" to "\xff", its change log under cdc/<prefix>/ (polled every
// 250 ms) and its fragments under frags/up<id>.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "vorn_shard/utils/shard_meta.h"
#include "vorn_system/readable/readable_duration.h"

namespace vorn::bench {

inline shard::utils::ShardMeta bench_shard_meta(uint64_t id, const std::string& prefix) {
  shard::utils::ShardMeta m;
  m.table_id = 1;
  m.index_id = 2;
  m.shard_id = id;
  m.start_key = "\x01";
  m.end_key = "\xff";
  m.shard_writer = "127.0.0.1:1";
  m.cdc_s3_bucket = "cdc";
  m.cdc_s3_prefix = prefix + "/";
  m.cdc_s3_flush_interval = system::readable::ReadableDuration::from_millis(250);
  m.s3_frag_upload_bucket = "frags";
  m.s3_frag_upload_prefix = fmt::format("up{}", id);
  return m;
}

}  // namespace vorn::bench
