// `SearcherGeneration`: the segment set of one searcher, and the inventory
// that lists the generations still held by someone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "fulmex/src/index/segment_id.h"

namespace fulmex::search {

struct SearcherGeneration {
  // One entry per segment of the searcher: its delete opstamp, none when it
  // has no deletes. Ordered by segment id bytes.
  std::map<index::SegmentId, std::optional<uint64_t>> segments;
  uint64_t generation_id = 0;
};

// A registry of live generations: a generation stays listed while any
// handle from `track` is held. Thread-safe; its lock is held only briefly
// and never while calling out.
class GenerationInventory {
 public:
  GenerationInventory() = default;
  GenerationInventory(const GenerationInventory&) = delete;
  GenerationInventory& operator=(const GenerationInventory&) = delete;

  // Registers `generation`; the handle keeps it listed.
  std::shared_ptr<const SearcherGeneration> track(SearcherGeneration generation);
  // The generations still held, in registration order. The returned handles
  // keep them listed until released.
  std::vector<std::shared_ptr<const SearcherGeneration>> list() const;

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::weak_ptr<const SearcherGeneration>> items_;  // guarded by mu_
};

}  // namespace fulmex::search
