/*
 * Gives JSON paths dense ids in order of arrival and works out their byte order on request. Both
 * export methods sort the map's keys with the same helper, so rank i in one result and entry i in
 * the other name the same path, provided no path is added between the two calls.
 */
#include "fulmex/src/core/json_utils/json_path_ids.h"

#include <algorithm>
#include <utility>

namespace fulmex::core::json_utils {

std::size_t PathToUnorderedId::PathHash::operator()(std::string_view path) const {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&h](unsigned char b) {
    h ^= b;
    h *= 0x100000001b3ULL;
  };
  for (const char c : path) mix(static_cast<unsigned char>(c));
  mix(0xFF);
  return static_cast<std::size_t>(h);
}

std::optional<std::uint32_t> PathToUnorderedId::get(std::string_view path) const {
  const auto it = ids_.find(path);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

std::uint32_t PathToUnorderedId::insert_new_path(std::string_view path) {
  // Read before the insertion, which makes ids start at 0. For a path already present, emplace
  // would change nothing and the returned id would later go to another path.
  const auto id = static_cast<std::uint32_t>(ids_.size());
  ids_.emplace(std::string(path), id);
  return id;
}

std::uint32_t PathToUnorderedId::get_or_allocate_unordered_id(std::string_view path) {
  if (auto id = get(path)) return *id;
  return insert_new_path(path);
}

namespace {

// (path, unordered id) pairs sorted by path bytes, unsigned.
template <typename Map>
std::vector<std::pair<std::string_view, std::uint32_t>> sorted_paths(const Map& ids) {
  // The views point into the map's keys, so the result must not outlive the map.
  std::vector<std::pair<std::string_view, std::uint32_t>> pairs(ids.begin(), ids.end());
  // string_view compares through char_traits<char>, which orders as unsigned
  // char: 0x80 and above sort after ASCII.
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

}  // namespace

std::vector<std::uint32_t> PathToUnorderedId::unordered_id_to_ordered_id() const {
  std::vector<std::uint32_t> table(ids_.size());
  const auto pairs = sorted_paths(ids_);
  for (std::size_t i = 0; i < pairs.size(); ++i) table[pairs[i].second] = static_cast<std::uint32_t>(i);
  return table;
}

std::vector<std::string> PathToUnorderedId::ordered_id_to_path() const {
  std::vector<std::string> paths;
  paths.reserve(ids_.size());
  for (const auto& [path, id] : sorted_paths(ids_)) paths.emplace_back(path);
  return paths;
}

}  // namespace fulmex::core::json_utils
