// Arbitrary bytes as a stored FragMeta: decoding it strictly and listing its
// files must give names or an error. The names become local paths, so each
// must stay inside the fragment's folder; and a listing of distinct segments
// must describe the same fragment again when its names are encoded back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn_grpc/codec/decode.h"
#include "vorn_grpc/generated/vorn.pb.h"
#include "vorn_shard/utils/s3/frag_meta.h"

namespace {

using vorn::shard::utils::s3::decode_frag_meta;
using vorn::shard::utils::s3::encode_frag_meta;

using SegmentSet = std::set<std::pair<std::string, std::string>>;

SegmentSet segments_of(const vorn::FragMeta& meta) {
  SegmentSet out;
  for (const auto& seg : meta.segs()) out.emplace(seg.seg_id(), seg.del_suffix());
  return out;
}

bool stays_inside(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t slash = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = slash + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto meta = vorn::grpc::codec::decode<vorn::FragMeta>(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!meta.ok()) return 0;
  auto names = decode_frag_meta(*meta);
  if (!names.ok()) return 0;
  for (const std::string& name : *names) {
    if (!stays_inside(name)) abort();
  }

  const SegmentSet segments = segments_of(*meta);
  if (segments.size() != static_cast<std::size_t>(meta->segs_size())) return 0;
  std::set<std::string> ids;
  for (const auto& [id, del] : segments) ids.insert(id);
  if (ids.size() != segments.size()) return 0;  // one id with two delete files
  auto again = encode_frag_meta("local", meta->frag_path(), *names, 0, {});
  if (!again.ok()) abort();
  if (segments_of(*again) != segments || again->has_deleted_set() != meta->has_deleted_set()) abort();
  return 0;
}
