// The JSON paths of a segment being built, each replaced in memory by a
// small id given in order of first appearance, and the per-path token
// numbering of one JSON field of one document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fulmex/src/postings/indexing_context.h"

namespace fulmex::core::json_utils {

// Path (segments joined by 0x01) -> unordered path id, for every JSON field
// of one segment. Ids are 0, 1, 2, ... in order of first appearance and
// valid only inside the segment; nothing is ever removed. Not thread-safe.
class PathToUnorderedId {
 public:
  // The id of `path`, if it was met before.
  std::optional<std::uint32_t> get(std::string_view path) const;
  // Gives `path` the next id (the number of paths so far) and stores a copy.
  // Precondition: `path` is absent.
  std::uint32_t insert_new_path(std::string_view path);
  // The id of `path`, inserting it when new.
  std::uint32_t get_or_allocate_unordered_id(std::string_view path);

  std::size_t size() const { return ids_.size(); }

  // Entry [unordered id] = the path's rank in ascending unsigned byte order
  // (a prefix sorts first); one entry per path.
  std::vector<std::uint32_t> unordered_id_to_ordered_id() const;
  // The paths in ascending byte order: entry i is the path of ordered id i.
  std::vector<std::string> ordered_id_to_path() const;

 private:
  // 64-bit FNV-1a over the path bytes and one extra 0xFF byte.
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const;
  };
  std::unordered_map<std::string, std::uint32_t, PathHash, std::equal_to<>> ids_;
};

// Unordered path id -> the token numbering of that path, across the values
// of one JSON field in one document. Not thread-safe.
class IndexingPositionsPerPath {
 public:
  // The state of `id`, (0, 0) when met for the first time. The reference is
  // valid until the next call or `clear`.
  postings::PositionState& get_position_from_id(std::uint32_t id) { return positions_[id]; }
  // Forgets every path; the segment writer calls it per field and document.
  void clear() { positions_.clear(); }

 private:
  std::unordered_map<std::uint32_t, postings::PositionState> positions_;
};

}  // namespace fulmex::core::json_utils
