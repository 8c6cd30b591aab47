// The table of fragments held in local storage, each entry counting its
// holders. This system only ever releases entries: nothing creates a cache
// or adds to it, so no fragment view holds a cache handle in practice.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"

namespace vorn::shard::reader {

struct FragCacheKey {
  uint64_t shard_id = 0;
  std::string frag_path;

  friend bool operator==(const FragCacheKey&, const FragCacheKey&) = default;
  // "s_{shard_id}/{frag_path}", the form used in messages.
  std::string to_string() const;
};

struct FragCacheKeyHash {
  size_t operator()(const FragCacheKey& k) const;
};

struct LocalFragDataMeta {
  uint64_t ref_count = 0;
  // Monotonic time of the last release.
  std::chrono::steady_clock::time_point last_access;
  std::string local_path;  // kept for the entry's owner; no operation reads it
};

// Every operation takes the one lock for its whole length. Not copyable.
class FragDataCache {
 public:
  using Entries = std::unordered_map<FragCacheKey, LocalFragDataMeta, FragCacheKeyHash>;

  // A cache holding `entries` (tests give it the entries they release).
  explicit FragDataCache(Entries entries = {}) : entries_(std::move(entries)) {}
  FragDataCache(const FragDataCache&) = delete;
  FragDataCache& operator=(const FragDataCache&) = delete;

  // Lowers the entry's count by one, stamps its time and logs the release.
  // Fails with "frag_cache_key {} not found" for an unknown key and with
  // "ref_count is 0, cannot be decrease" for a count already at 0 (the entry
  // is left unchanged). Entries stay in the table at a count of 0.
  base::Status release_frag(uint64_t shard_id, std::string_view frag_path);

  // A copy of the entry under `key`, if any (for diagnostics and tests).
  std::optional<LocalFragDataMeta> entry(const FragCacheKey& key) const;

 private:
  mutable std::mutex mutex_;
  Entries entries_;
};

// A hold on one cache entry, shared by the views that hold it. When the last
// holder lets go, the entry is released; a failed release has no caller to
// go to, so it is logged at error level, and the handle goes all the same.
class FragCacheHandle {
 public:
  FragCacheHandle(uint64_t shard_id, std::string frag_path, std::shared_ptr<FragDataCache> cache)
      : shard_id_(shard_id), frag_path_(std::move(frag_path)), cache_(std::move(cache)) {}
  ~FragCacheHandle();
  FragCacheHandle(const FragCacheHandle&) = delete;
  FragCacheHandle& operator=(const FragCacheHandle&) = delete;

 private:
  uint64_t shard_id_;
  std::string frag_path_;
  std::shared_ptr<FragDataCache> cache_;
};

}  // namespace vorn::shard::reader
