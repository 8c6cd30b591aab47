// The key of one running compaction: the worker node's map of running
// compactions is keyed by it, so a repeated CompactFragments request is
// ignored, and the finished compaction removes its entry by rebuilding the
// key from the stored request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "base/result.h"
#include "vorn_grpc/generated/vorn.pb.h"

namespace vorn::meta::writer {

// A plain value owning copies of its texts. Equality and hash cover all five
// fields; texts compare by their bytes.
struct CompactionStateKey {
  uint64_t shard_id = 0;        // of the request's shard header
  uint64_t seq = 0;             // the request's own seq, not the header's
  std::string first_frag_path;  // of the first input fragment as listed; "" for none
  std::string last_frag_path;   // of the last input fragment as listed; "" for none
  std::string worker;

  // The key of `request`, which depends on the request alone. Fails with
  // "ShardManifestHeader is None. CompactFragRequest={debug form}" when it
  // has no shard header; nothing else fails.
  static base::Result<CompactionStateKey> from(const vorn::CompactFragRequest& request);

  // `CK { shard_id: 3, seq: 9, frags: "a..b", worker: "w" }`, texts quoted
  // with the escapes of the debug form.
  std::string debug_string() const;

  friend bool operator==(const CompactionStateKey&, const CompactionStateKey&) = default;
};

}  // namespace vorn::meta::writer

template <>
struct std::hash<vorn::meta::writer::CompactionStateKey> {
  size_t operator()(const vorn::meta::writer::CompactionStateKey& key) const noexcept;
};

template <>
struct fmt::formatter<vorn::meta::writer::CompactionStateKey> : fmt::formatter<fmt::string_view> {
  template <typename FormatContext>
  auto format(const vorn::meta::writer::CompactionStateKey& key, FormatContext& ctx) const {
    const std::string text = key.debug_string();
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(text), ctx);
  }
};
