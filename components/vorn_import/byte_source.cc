/*
 * Fills a caller's buffer from an object body or from memory; either read may give fewer bytes
 * than asked.
 */
#include "vorn_import/byte_source.h"

#include <algorithm>
#include <cstring>

namespace vorn::importing {

boost::asio::awaitable<base::Result<size_t>> ObjectBodySource::read_some(char* dst, size_t n) {
  co_return co_await body_.read_some(dst, n);
}

boost::asio::awaitable<base::Result<size_t>> MemoryByteSource::read_some(char* dst, size_t n) {
  // Once `pos_` reaches the end this is 0, the end-of-stream count.
  const size_t take = std::min({n, max_chunk_, bytes_.size() - pos_});
  if (take > 0) std::memcpy(dst, bytes_.data() + pos_, take);
  pos_ += take;
  co_return take;
}

}  // namespace vorn::importing
