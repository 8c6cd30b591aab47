/*
 * Counts holders of locally stored fragments down and reports each release. A release builds a key
 * from shard id and path, finds its entry under the cache's mutex, and lowers the count there. A
 * handle ties that to object lifetime: its destructor makes the one release call and logs a
 * failure, since a destructor has no return value.
 */
#include "vorn_shard/reader/frag_data_cache.h"

#include <fmt/format.h>

#include "base/log.h"

namespace vorn::shard::reader {

namespace {
constexpr std::string_view kLogTarget = "vorn_shard::reader::frag_data_cache";
}

std::string FragCacheKey::to_string() const { return fmt::format("s_{}/{}", shard_id, frag_path); }

size_t FragCacheKeyHash::operator()(const FragCacheKey& k) const {
  const size_t h = std::hash<uint64_t>{}(k.shard_id);
  // Mixes the shard's hash into the path's with shifts, so the two parts do not simply cancel as
  // in a plain xor.
  return h ^ (std::hash<std::string>{}(k.frag_path) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

base::Status FragDataCache::release_frag(uint64_t shard_id, std::string_view frag_path) {
  std::lock_guard lock(mutex_);
  FragCacheKey key{shard_id, std::string(frag_path)};
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    return base::Error(base::ErrorKind::kNotFound, fmt::format("frag_cache_key {} not found", key.to_string()));
  }
  LocalFragDataMeta& e = it->second;
  // The count is unsigned, so lowering it from 0 would wrap to the largest value; the check has to
  // come first.
  if (e.ref_count == 0) return base::Error(base::ErrorKind::kInternal, "ref_count is 0, cannot be decrease");
  --e.ref_count;
  e.last_access = std::chrono::steady_clock::now();
  base::log::target(kLogTarget)
      .info("release_frag: frag_cache_key={}, ref_count={}", key.to_string(), e.ref_count);
  return {};
}

std::optional<LocalFragDataMeta> FragDataCache::entry(const FragCacheKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

FragCacheHandle::~FragCacheHandle() {
  // Members are destroyed after this body, so the handle's own shared pointer keeps the cache
  // alive through the call.
  auto released = cache_->release_frag(shard_id_, frag_path_);
  if (!released.ok()) {
    base::log::target(kLogTarget)
        .error("Failed to release frag_cache_key {}: {}", FragCacheKey{shard_id_, frag_path_}.to_string(),
               released.error().to_string());
  }
}

}  // namespace vorn::shard::reader
