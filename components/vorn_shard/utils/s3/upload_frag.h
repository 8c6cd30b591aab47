// The S3 client of the configured `s3` section, and the upload of one
// finalized fragment as one object per file.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "fulmex/src/index/segment_id.h"
#include "vorn_common/s3/client.h"
#include "vorn_shard/config/worker_node_config.h"
#include "vorn_shard/utils/s3/frag_meta.h"
#include "vorn_system/async/byte_budget.h"

namespace vorn::shard::utils::s3 {

// The bytes of upload piece buffers the node holds in memory on their way to
// the store, across every shard, compaction and import (each PUT holds one
// piece of its file at a time, common::s3::kUploadPieceBytes): a retry storm
// after an outage otherwise holds a piece for every PUT under way.
inline constexpr std::size_t kUploadBodyBudgetBytes = 32u << 20;

// The node's one budget of kUploadBodyBudgetBytes for upload bodies.
const std::shared_ptr<system::async::ByteBudget>& upload_body_budget();

// The shared client handle for `config`: static credentials, its region,
// endpoint and addressing, default time limits, and the node's upload body
// budget. Sends no request, never fails.
std::shared_ptr<const common::s3::S3Client> new_s3_client(config::S3Config config);

// Uploads the files of the fragment in `local_frag_path` (below `local_root`)
// that belong to `seg_ids` (plus "index/meta.json" and "deleted_set"), a few
// at a time, under "{key_prefix}/{fragment path below local_root}", and
// describes them. After a failed PUT no further file is started, and the
// error is that of the first failed file in the walk's order. Objects
// already stored stay when a later step fails.
boost::asio::awaitable<base::Result<::vorn::FragMeta>> upload_frag(
    std::shared_ptr<const common::s3::S3Client> client, std::string bucket, std::string key_prefix,
    std::string local_root, std::string local_frag_path,
    std::vector<fulmex::index::SegmentId> seg_ids, HandleStat handle_stat);

}  // namespace vorn::shard::utils::s3
