// The worker's description of one shard it writes, filled by the worker
// node service when the shard is added and copied whole into every stage of
// the shard's pipeline (change-log reader, fragment writer, uploader), each of
// which reads only the fields it needs. A plain value.
//
// Its log prefix "t_{table_id}/i_{index_id}/s_{shard_id}" is
// `utils::s3::shard_tracing_id` (utils/s3/frag_files.h).
#pragma once

#include <cstdint>
#include <string>

#include "vorn_system/readable/readable_duration.h"

namespace vorn::shard::utils {

struct ShardMeta {
  std::int64_t table_id = 0;
  std::int64_t index_id = 0;
  // The shard's handle range [start_key, end_key), raw bytes.
  std::string start_key;
  std::string end_key;
  std::uint64_t shard_id = 0;
  std::uint64_t epoch = 0;
  std::uint64_t seq = 0;
  // The configured gRPC address of this worker node; the uploader sends it
  // unchanged with every delta registration.
  std::string shard_writer;
  // Key of the last change-log object already indexed; empty when none is.
  std::string cdc_s3_last_file;
  // Where the change-log objects are.
  std::string cdc_s3_bucket;
  std::string cdc_s3_prefix;
  // How often the database's CDC writer cuts a new object (the
  // configuration's `cdc_s3_flush_interval`); the reader polls from it.
  system::readable::ReadableDuration cdc_s3_flush_interval =
      system::readable::ReadableDuration::from_secs(5);
  // Where the shard's fragments are uploaded.
  std::string s3_frag_upload_bucket;
  std::string s3_frag_upload_prefix;
};

}  // namespace vorn::shard::utils
