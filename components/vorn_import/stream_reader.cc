/*
 * Serves exact-length reads from a source that may return fewer bytes than asked. The unread bytes
 * are those from `pos_` up to `end_`; `read_exact` drains them before it touches the source, which
 * keeps the stream in order, and `at_end` may fill the buffer but takes nothing from it. A read of
 * 0 bytes means the end of the stream.
 */
#include "vorn_import/stream_reader.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace vorn::importing {

base::Error early_eof() { return base::Error(base::ErrorKind::kIo, std::string(kEarlyEof)); }

// The minimum of 16 keeps the buffer from being empty, since a read into no space would return 0
// and look like the end.
StreamReader::StreamReader(std::unique_ptr<ByteSource> source, size_t buffer_size)
    : source_(std::move(source)), buf_(std::max<size_t>(buffer_size, 16)) {}

boost::asio::awaitable<base::Result<bool>> StreamReader::refill() {
  if (pos_ == end_) {
    pos_ = end_ = 0;
  } else if (end_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  base::Result<size_t> got = co_await source_->read_some(buf_.data() + end_, buf_.size() - end_);
  if (!got.ok()) co_return std::move(got).error();
  end_ += *got;
  co_return *got > 0;
}

boost::asio::awaitable<base::Status> StreamReader::read_exact(char* dst, size_t n) {
  for (;;) {
    const size_t take = std::min(n, end_ - pos_);
    if (take > 0) {
      std::memcpy(dst, buf_.data() + pos_, take);
      pos_ += take;
      dst += take;
      n -= take;
    }
    if (n == 0) co_return base::ok_status();
    if (n >= buf_.size()) {
      // The buffer is empty here: read the rest straight into place.
      base::Result<size_t> got = co_await source_->read_some(dst, n);
      if (!got.ok()) co_return std::move(got).error();
      if (*got == 0) co_return early_eof();
      dst += *got;
      n -= *got;
      if (n == 0) co_return base::ok_status();
      // A short read can bring the rest below the buffer's size: with 16 bytes of buffer and 20
      // wanted, a read of 10 leaves 10, which then go through `refill`.
      continue;
    }
    base::Result<bool> more = co_await refill();
    if (!more.ok()) co_return std::move(more).error();
    if (!*more) co_return early_eof();
  }
}

boost::asio::awaitable<base::Result<bool>> StreamReader::at_end() {
  if (pos_ < end_) co_return false;
  base::Result<bool> more = co_await refill();
  if (!more.ok()) co_return std::move(more).error();
  co_return !*more;
}

}  // namespace vorn::importing
