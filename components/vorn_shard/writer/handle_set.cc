#include "vorn_shard/writer/handle_set.h"

#include <iterator>

namespace vorn::shard::writer {

HandleAction HandleSet::insert(std::string_view handle, uint64_t version, bool inserted) {
  auto it = entries_.lower_bound(handle);
  if (it == entries_.end() || it->first != handle) {
    entries_.emplace_hint(it, std::string(handle), Entry{version, inserted});
    return HandleAction::kInsert;
  }
  if (it->second.version < version) {
    it->second = Entry{version, inserted};
    return HandleAction::kDeleteAndInsert;
  }
  return HandleAction::kIgnore;
}

std::vector<std::string> HandleSet::get_sorted_deleted_set() const {
  std::vector<std::string> out;
  for (const auto& [handle, entry] : entries_) {
    if (!entry.inserted) out.push_back(handle);
  }
  return out;
}

utils::s3::HandleStat HandleSet::handle_stat() const {
  utils::s3::HandleStat stat;
  stat.count = entries_.size();
  if (entries_.empty()) return stat;
  stat.min_handle = utils::handle::Handle(entries_.begin()->first);
  stat.mid_handle = utils::handle::Handle(std::next(entries_.begin(), entries_.size() / 2)->first);
  stat.max_handle = utils::handle::Handle(entries_.rbegin()->first);
  return stat;
}

}  // namespace vorn::shard::writer
