// The S3 client of the configured `s3` section, the upload of one
// finalized fragment as one object per file, and the removal of those
// objects for a fragment that will not be registered.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "fulmex/src/index/segment_id.h"
#include "vorn_common/s3/client.h"
#include "vorn_shard/config/worker_node_config.h"
#include "vorn_shard/utils/s3/frag_meta.h"
#include "vorn_system/async/byte_budget.h"
#include "vorn_system/async/clock.h"

namespace vorn::shard::utils::s3 {

// The bytes of upload body buffers the node holds in memory on their way to
// the store, across every shard, compaction and import: a retry storm after
// an outage otherwise holds a piece for every PUT under way. Each PUT,
// whatever its file's size, holds the credit of one piece
// (common::s3::kUploadPieceBytes, 256 KiB; its buffer is that piece or its
// file's size if smaller) from before it opens its file until its request
// ends, so at most 32 MiB / 256 KiB = 128 PUTs are under way on the node at
// once, each with its connection and its file's descriptor; the others wait
// for room in arrival order, holding neither.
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
// describes them. After a failed PUT no further file is started. The error
// is that of the first refused file in the walk's order
// (common::s3::ErrorClass::kRefused) when any was refused, else that of the
// first failed file: a refusal says the attempt cannot succeed as it is,
// whatever its other files met (a 503 or a reset beside it can pass), and
// the files start in the same order every attempt, so the same refusal is
// reported again for as long as it holds. Objects already stored stay when
// a later step fails.
boost::asio::awaitable<base::Result<::vorn::FragMeta>> upload_frag(
    std::shared_ptr<const common::s3::S3Client> client, std::string bucket, std::string key_prefix,
    std::string local_root, std::string local_frag_path,
    std::vector<fulmex::index::SegmentId> seg_ids, HandleStat handle_stat);

// Tries per object of `remove_frag_objects`, kRemovalPause apart: the
// removal must end soon whatever the store answers (it may refuse deletes
// as it refused the PUTs), since the fragment's import waits for it.
inline constexpr int kRemovalTries = 3;
inline constexpr std::chrono::seconds kRemovalPause{1};

// What `remove_frag_objects` did with the fragment's objects.
struct FragRemoval {
  std::string frag_path;  // the fragment's key prefix in the bucket
  // Keys deleted, or answered as missing.
  std::size_t removed = 0;
  // Keys that may still be there: tried kRemovalTries times without
  // success, or not tried after such a key.
  std::vector<std::string> left;
  // The last failure of the first key in `left` that was tried.
  std::optional<base::Error> error;
};

// Deletes every object that `upload_frag` stores for the same fragment (it
// may have stored any of them before a later PUT failed), one DeleteObject
// per file it would PUT, a few at a time. A key that fails kRemovalTries
// times in a row ends the removal: a store that refuses one delete that
// often refuses the others too. Pauses run on `clock`. Fails only when the
// fragment's files cannot be listed; needs the fragment's local folder.
boost::asio::awaitable<base::Result<FragRemoval>> remove_frag_objects(
    std::shared_ptr<const common::s3::S3Client> client, std::string bucket, std::string key_prefix,
    std::string local_root, std::string local_frag_path, std::vector<fulmex::index::SegmentId> seg_ids,
    system::async::Clock& clock);

// Deletes the objects of a fragment whose upload completed, as `meta` (what
// `upload_frag` gave for it) lists them: "{meta.frag_path()}/{name}" for
// every name decode_frag_meta gives, which are exactly the files that upload
// stored. Tries, pauses and the end after a key that keeps failing as
// remove_frag_objects; needs no local folder (the upload task removes it once
// the upload completed). Fails only when `meta` does not decode.
boost::asio::awaitable<base::Result<FragRemoval>> remove_stored_frag_objects(
    std::shared_ptr<const common::s3::S3Client> client, std::string bucket, ::vorn::FragMeta meta,
    system::async::Clock& clock);

}  // namespace vorn::shard::utils::s3
