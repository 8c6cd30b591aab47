// Where fragment ids come from. A fragment id names a fragment for its whole
// life (its local folder, its object keys, its registration), so a source
// must never hand out the same id twice, and ids grow with the time at which
// their fragments were started.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace vorn::shard::utils::frag_id {

class FragIDGenerator {
 public:
  virtual ~FragIDGenerator() = default;

  // One fresh id, or why none could be had. May be called from any number
  // of tasks at once; every call makes its own request. The returned
  // operation borrows the generator, which must outlive it.
  virtual boost::asio::awaitable<base::Result<uint64_t>> gen_id() const = 0;
};

}  // namespace vorn::shard::utils::frag_id
