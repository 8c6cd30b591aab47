// Fragment paths: "{base}/t_{table_id}/i_{index_id}/f_{frag_id}", one fresh
// fragment id each. With the local data folder as base the path is at once
// the fragment's working folder and, below that folder, the tail of its
// object keys.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "vorn_shard/utils/frag_id/frag_id_generator.h"

namespace vorn::shard::utils::frag_id {

// "{base}/t_{table_id}/i_{index_id}/f_{frag_id}", numbers in plain decimal
// (negative ids keep their sign); `base` is used as it stands, so a base
// ending in "/" gives "//t_" and an empty base a path starting with "/t_".
std::string format_frag_path(std::string_view base, int64_t table_id, int64_t index_id, uint64_t frag_id);

// Immutable after construction; shared by every task that starts fragments.
class FragPathGenerator {
 public:
  // Precondition: `ids` is not null.
  FragPathGenerator(std::string base, std::unique_ptr<FragIDGenerator> ids)
      : base_(std::move(base)), ids_(std::move(ids)) {}
  FragPathGenerator(const FragPathGenerator&) = delete;
  FragPathGenerator& operator=(const FragPathGenerator&) = delete;

  // A path with a new id (none is cached). The id source's error passes
  // through unchanged and leaves nothing behind: the next call starts afresh.
  // Borrows the generator until it completes.
  boost::asio::awaitable<base::Result<std::string>> new_path(int64_t table_id, int64_t index_id) const;

  const std::string& base() const { return base_; }

 private:
  const std::string base_;
  const std::unique_ptr<FragIDGenerator> ids_;
};

}  // namespace vorn::shard::utils::frag_id
