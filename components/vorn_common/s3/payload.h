// The owned bytes of a request body. Allocated without zero-filling and, for
// large bodies, on transparent huge pages: a whole-file upload then costs few
// page faults and no memset.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vorn::common::s3 {

class Payload {
 public:
  Payload() = default;

  // `n` bytes of unspecified content.
  static Payload allocate(std::size_t n);
  static Payload copy_of(std::string_view bytes);

  char* data() { return p_.get(); }
  const char* data() const { return p_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::string_view view() const { return {p_.get(), size_}; }
  // Sets the size; `n` must not exceed the capacity.
  void set_size(std::size_t n) { size_ = n; }

  // The body's SHA-256 (lowercase hex) when whoever filled it computed it on
  // the way, else empty; the request signer computes it then.
  const std::string& sha256_hex() const { return sha256_hex_; }
  void set_sha256_hex(std::string hex) { sha256_hex_ = std::move(hex); }

 private:
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> p_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::string sha256_hex_;
};

}  // namespace vorn::common::s3
