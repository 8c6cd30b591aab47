// The owned bytes of a request body. Allocated without zero-filling and, for
// large bodies, on transparent huge pages: a whole-file upload then costs few
// page faults and no memset.
//
// The process keeps count of the bytes its bodies hold (their capacities),
// so that a bound on them can be checked from outside whoever set it.
#pragma once

#include <atomic>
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
  Payload(Payload&& o) noexcept
      : p_(std::move(o.p_)), size_(std::exchange(o.size_, 0)), capacity_(std::exchange(o.capacity_, 0)),
        sha256_hex_(std::move(o.sha256_hex_)) {}
  Payload& operator=(Payload&& o) noexcept {
    if (this != &o) {
      uncount();
      p_ = std::move(o.p_);
      size_ = std::exchange(o.size_, 0);
      capacity_ = std::exchange(o.capacity_, 0);
      sha256_hex_ = std::move(o.sha256_hex_);
    }
    return *this;
  }
  Payload(const Payload&) = delete;
  Payload& operator=(const Payload&) = delete;
  ~Payload() { uncount(); }

  // `n` bytes of unspecified content.
  static Payload allocate(std::size_t n);
  static Payload copy_of(std::string_view bytes);
  // The capacity `allocate(n)` gives: what a body of `n` bytes holds.
  static std::size_t footprint(std::size_t n);

  // Bytes held by the process's bodies now, and the most held at once since
  // the start or the last reset (which starts from what is held then).
  static std::size_t live_bytes();
  static std::size_t peak_live_bytes();
  static void reset_peak_live_bytes();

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
  void uncount();

  std::unique_ptr<char, Free> p_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::string sha256_hex_;
};

}  // namespace vorn::common::s3
