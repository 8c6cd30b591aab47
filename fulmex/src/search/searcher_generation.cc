#include "fulmex/src/search/searcher_generation.h"

#include <algorithm>

namespace fulmex::search {

std::shared_ptr<const SearcherGeneration> GenerationInventory::track(SearcherGeneration generation) {
  auto handle = std::make_shared<const SearcherGeneration>(std::move(generation));
  std::lock_guard lock(mu_);
  items_.push_back(handle);
  return handle;
}

std::vector<std::shared_ptr<const SearcherGeneration>> GenerationInventory::list() const {
  std::vector<std::shared_ptr<const SearcherGeneration>> live;
  std::lock_guard lock(mu_);
  // Released entries are dropped here, so the list never outgrows the live
  // generations by more than those released since the last listing.
  std::erase_if(items_, [&](const std::weak_ptr<const SearcherGeneration>& w) {
    auto strong = w.lock();
    if (!strong) return true;
    live.push_back(std::move(strong));
    return false;
  });
  return live;
}

}  // namespace fulmex::search
