// `Addr`: a 32-bit address into a `MemoryArena`.
//
// The high 12 bits are the page id and the low 20 bits the offset within the
// page, so an address is page id x 2^20 + offset and the arena's 4,096 pages
// of 1 MiB span the whole 32-bit range. All bits set is the null address: it
// would be the last byte of the last page, which no allocation of more than
// zero bytes can start at, so it never addresses data.
#pragma once

#include <cstdint>

namespace fulmex::stacker {

inline constexpr std::uint32_t kNumBitsPageAddr = 20;
inline constexpr std::uint32_t kPageSize = 1u << kNumBitsPageAddr;
inline constexpr std::uint32_t kMaxNumPages = 4096;

class Addr {
 public:
  // The null address.
  constexpr Addr() = default;

  static constexpr Addr null_pointer() { return Addr(); }
  // Requires page_id < 4096 and page_local < 2^20.
  static constexpr Addr new_addr(std::uint32_t page_id, std::uint32_t page_local) {
    return Addr((page_id << kNumBitsPageAddr) | page_local);
  }
  static constexpr Addr from_raw(std::uint32_t raw) { return Addr(raw); }

  constexpr std::uint32_t raw() const { return raw_; }
  constexpr bool is_null() const { return raw_ == kNullRaw; }
  constexpr std::uint32_t page_id() const { return raw_ >> kNumBitsPageAddr; }
  constexpr std::uint32_t page_local() const { return raw_ & (kPageSize - 1); }
  // The address `delta` bytes further. The caller keeps the result inside the
  // allocation it started in (allocations never cross pages).
  constexpr Addr offset(std::uint32_t delta) const { return Addr(raw_ + delta); }

  friend constexpr bool operator==(Addr, Addr) = default;

 private:
  static constexpr std::uint32_t kNullRaw = 0xFFFFFFFFu;
  constexpr explicit Addr(std::uint32_t raw) : raw_(raw) {}

  std::uint32_t raw_ = kNullRaw;
};

}  // namespace fulmex::stacker
