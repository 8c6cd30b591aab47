// Where an import file's bytes come from: a GetObject body as it arrives, or
// bytes already in memory (tests, benchmarks, fuzzing). The reader above asks
// for "some" bytes at a time and never assumes a read fills its buffer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "vorn_common/s3/client.h"

namespace vorn::importing {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Copies the next bytes into [dst, dst+n), n > 0, and gives their count;
  // 0 means the stream has ended. `dst` must stay valid until the read ends.
  virtual boost::asio::awaitable<base::Result<size_t>> read_some(char* dst, size_t n) = 0;
};

// The body of a GetObject, owned; the request is released when this goes.
class ObjectBodySource final : public ByteSource {
 public:
  explicit ObjectBodySource(common::s3::ObjectBody body) : body_(std::move(body)) {}
  boost::asio::awaitable<base::Result<size_t>> read_some(char* dst, size_t n) override;

 private:
  common::s3::ObjectBody body_;
};

// Bytes held in memory, handed out at most `max_chunk` at a time (so tests
// can cut reads anywhere). Owns its bytes.
class MemoryByteSource final : public ByteSource {
 public:
  explicit MemoryByteSource(std::string bytes, size_t max_chunk = static_cast<size_t>(-1))
      : bytes_(std::move(bytes)), max_chunk_(max_chunk == 0 ? 1 : max_chunk) {}
  boost::asio::awaitable<base::Result<size_t>> read_some(char* dst, size_t n) override;

 private:
  std::string bytes_;
  size_t max_chunk_;
  size_t pos_ = 0;
};

}  // namespace vorn::importing
