// Large buffers mapped in one call when they are allocated.
//
// A fresh large allocation comes from a new mapping, and the first write to
// each of its 4 KiB pages is a fault into the kernel; in a virtual machine
// each costs several microseconds. A buffer that is about to be written
// through (a hash table being rebuilt, a list of every term of a segment) is
// cheaper mapped whole at once. A hint only: where the kernel refuses, the
// pages fault in on first write as before.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace fulmex::common {

// Maps the whole 4 KiB pages inside [p, p + len) for writing.
inline void populate_for_write(void* p, std::size_t len) {
#ifdef MADV_POPULATE_WRITE
  constexpr std::uintptr_t kOsPage = 4096;
  const auto start = (reinterpret_cast<std::uintptr_t>(p) + kOsPage - 1) & ~(kOsPage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + len) & ~(kOsPage - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)len;
#endif
}

// std::allocator, but allocations of 256 KiB and more (which come from new
// mappings) are populated before they are handed out.
template <typename T>
struct PopulatingAllocator {
  using value_type = T;
  static constexpr std::size_t kMinBytes = std::size_t{256} << 10;

  PopulatingAllocator() = default;
  template <typename U>
  PopulatingAllocator(const PopulatingAllocator<U>&) {}

  T* allocate(std::size_t n) {
    T* p = std::allocator<T>().allocate(n);
    if (n * sizeof(T) >= kMinBytes) populate_for_write(p, n * sizeof(T));
    return p;
  }
  void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }

  template <typename U>
  bool operator==(const PopulatingAllocator<U>&) const {
    return true;
  }
};

}  // namespace fulmex::common
