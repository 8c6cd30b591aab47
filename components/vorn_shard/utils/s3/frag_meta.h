// A fragment's `FragMeta`: made from the relative names of its uploaded
// files, and turned back into the list of files to download.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "vorn_grpc/generated/vorn.pb.h"
#include "vorn_shard/utils/handle.h"

namespace vorn::shard::utils::s3 {

// Handle statistics of a finalized or compacted fragment.
struct HandleStat {
  std::uint64_t count = 0;
  handle::Handle min_handle;
  handle::Handle mid_handle;
  handle::Handle max_handle;
};

// The six component suffixes every segment of a fragment has, in byte order.
inline constexpr std::string_view kSegmentSuffixes[] = {".fast", ".fieldnorm", ".idx",
                                                        ".pos",  ".store",     ".term"};

// Describes the fragment whose files are `relative_fnames` (as uploaded under
// `frag_path`). `local_frag_path` only appears in messages. Needs
// "index/meta.json"; every segment must have exactly the six components and
// at most one ".{opstamp}.del" file. `segs` come in no defined order.
base::Result<::vorn::FragMeta> encode_frag_meta(std::string_view local_frag_path,
                                                   std::string_view frag_path,
                                                   const std::vector<std::string>& relative_fnames,
                                                   std::uint64_t data_size, HandleStat handle_stat);

// The relative names of every file `meta` describes: "index/meta.json",
// "deleted_set" when present, then per segment its delete file (if any) and
// its six components. The names become local paths, so a `seg_id` that is not
// 32 lowercase hex digits or a `del_suffix` not of the form ".{digits}.del"
// is an error naming the entry, and nothing is listed.
base::Result<std::vector<std::string>> decode_frag_meta(const ::vorn::FragMeta& meta);

}  // namespace vorn::shard::utils::s3
