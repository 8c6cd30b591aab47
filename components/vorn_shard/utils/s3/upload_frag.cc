#include "vorn_shard/utils/s3/upload_frag.h"

#include <fmt/format.h>

#include "base/log.h"
#include "vorn_common/s3/blocking.h"
#include "vorn_common/s3/transfer.h"
#include "vorn_shard/utils/s3/frag_files.h"

namespace vorn::shard::utils::s3 {

using base::Error;
using base::ErrorKind;
using base::Result;

std::shared_ptr<const common::s3::S3Client> new_s3_client(config::S3Config config) {
  common::s3::S3ClientOptions opts;
  opts.endpoint = std::move(config.endpoint);
  opts.region = std::move(config.region);
  opts.access_key = std::move(config.access_key);
  opts.secret_key = std::move(config.secret_key);
  opts.use_path_style = config.use_path_style;
  return std::make_shared<const common::s3::S3Client>(std::move(opts));
}

boost::asio::awaitable<Result<::vorn::FragMeta>> upload_frag(
    std::shared_ptr<const common::s3::S3Client> client, std::string bucket, std::string key_prefix,
    std::string local_root, std::string local_frag_path, std::vector<fulmex::index::SegmentId> seg_ids,
    HandleStat handle_stat) {
  auto frag_path = to_s3_path(key_prefix, local_root, local_frag_path);
  if (!frag_path.ok()) co_return std::move(frag_path).error();
  // The walk reads the disk, so it runs on the blocking pool.
  auto fnames = co_await common::s3::run_blocking(
      client->blocking_executor(), [&local_frag_path] { return list_all_files_in_relative(local_frag_path); });
  if (!fnames.ok()) co_return std::move(fnames).error();
  filter_files_by_seg_ids(*fnames, seg_ids);
  if (fnames->empty()) {
    co_return Error(ErrorKind::kInvalidInput, fmt::format("Missing files. local_frag_path={}, seg_ids={}",
                                                          local_frag_path, format_seg_ids(seg_ids)));
  }
  std::uint64_t data_size = 0;
  for (const std::string& name : *fnames) {
    std::string key = fmt::format("{}/{}", *frag_path, name);
    std::string local = fmt::format("{}/{}", local_frag_path, name);
    auto size = co_await common::s3::s3_upload_object(client, bucket, std::move(key), std::move(local));
    if (!size.ok()) co_return std::move(size).error();
    data_size += *size;
  }
  base::log::target("vorn_shard::utils::s3")
      .debug("upload_frag done, local_frag_path={}, s3_frag_path={}, data_size={}", local_frag_path,
             *frag_path, data_size);
  co_return encode_frag_meta(local_frag_path, *frag_path, *fnames, data_size, std::move(handle_stat));
}

}  // namespace vorn::shard::utils::s3
