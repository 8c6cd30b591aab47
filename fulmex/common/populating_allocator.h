// Large buffers mapped in one call when they are allocated.
//
// A fresh large allocation comes from a new mapping, and the first write to
// each of its 4 KiB pages is a fault into the kernel; in a virtual machine
// each costs several microseconds. A buffer that is about to be written
// through (a hash table being rebuilt, a list of every term of a segment) is
// cheaper mapped whole at once. A hint only: where the kernel refuses, the
// pages fault in on first write as before.
//
// Mapping 4 KiB pages ahead saves the faults but not all of the first
// writes: in a virtual machine the first touch of each small page can still
// trap to the host (about 6 us a page on the machine this was measured on;
// a 2 MiB page, mapped and written, took 0.2 ms in all, against 3 ms for
// its 512 small pages). So buffers of 4 MiB and more get a mapping of
// their own, 2 MiB-aligned, whose whole 2 MiB stretches the kernel is asked
// to back with huge pages; the tail past the last one stays in small pages,
// so the buffer holds no more memory than it asks for. (From 2 MiB on, the
// four-thread indexing bench ran 2 % slower than from 4 MiB on: buffers of
// that size, all mapped at once by workers that finalize at the same time,
// gained nothing.)
#pragma once

#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace fulmex::common {

inline constexpr std::size_t kOsPageBytes = 4096;
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Maps the whole 4 KiB pages inside [p, p + len) for writing.
inline void populate_for_write(void* p, std::size_t len) {
#ifdef MADV_POPULATE_WRITE
  constexpr std::uintptr_t kOsPage = kOsPageBytes;  // as uintptr_t, for the masks
  const auto start = (reinterpret_cast<std::uintptr_t>(p) + kOsPage - 1) & ~(kOsPage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + len) & ~(kOsPage - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)len;
#endif
}

// Bytes mapped by map_huge_aligned and not yet unmapped, process-wide: what
// the engine holds beside the allocator, whose statistics do not see it.
inline std::atomic<std::size_t> mapped_huge_bytes{0};
inline std::size_t engine_mapped_bytes() { return mapped_huge_bytes.load(std::memory_order_relaxed); }

// A fresh private mapping of `len` bytes (rounded up to whole 4 KiB pages)
// that starts on a 2 MiB boundary, its whole 2 MiB stretches asked to be
// huge pages; nothing is populated yet. Null when the system has no room.
// Freed with `unmap_aligned(p, len)`.
inline void* map_huge_aligned(std::size_t len) {
  const std::size_t bytes = (len + kOsPageBytes - 1) & ~(kOsPageBytes - 1);
  // Over-mapped by 2 MiB so that an aligned start lies inside; the unaligned
  // ends are cut off.
  void* m = ::mmap(nullptr, bytes + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(m);
  const std::uintptr_t base = (start + kHugePageBytes - 1) & ~(std::uintptr_t{kHugePageBytes} - 1);
  if (base > start) ::munmap(m, base - start);
  if (const std::uintptr_t end = start + bytes + kHugePageBytes; end > base + bytes) {
    ::munmap(reinterpret_cast<void*>(base + bytes), end - (base + bytes));
  }
#ifdef MADV_HUGEPAGE
  if (const std::size_t huge = bytes & ~(kHugePageBytes - 1); huge > 0) {
    ::madvise(reinterpret_cast<void*>(base), huge, MADV_HUGEPAGE);
  }
#endif
  mapped_huge_bytes.fetch_add(bytes, std::memory_order_relaxed);
  return reinterpret_cast<void*>(base);
}

inline void unmap_aligned(void* p, std::size_t len) {
  const std::size_t bytes = (len + kOsPageBytes - 1) & ~(kOsPageBytes - 1);
  ::munmap(p, bytes);
  mapped_huge_bytes.fetch_sub(bytes, std::memory_order_relaxed);
}

// std::allocator, but allocations of 256 KiB and more (which come from new
// mappings) are populated before they are handed out, and those of
// `kHugeMinBytes` and more come from `map_huge_aligned`.
template <typename T>
struct PopulatingAllocator {
  using value_type = T;
  static constexpr std::size_t kMinBytes = std::size_t{256} << 10;
  static constexpr std::size_t kHugeMinBytes = std::size_t{4} << 20;

  PopulatingAllocator() = default;
  template <typename U>
  PopulatingAllocator(const PopulatingAllocator<U>&) {}

  T* allocate(std::size_t n) {
    if (n > std::allocator_traits<std::allocator<T>>::max_size(std::allocator<T>())) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= kHugeMinBytes) {
      void* p = map_huge_aligned(bytes);
      if (p == nullptr) throw std::bad_alloc();
      populate_for_write(p, bytes);
      return static_cast<T*>(p);
    }
    T* p = std::allocator<T>().allocate(n);
    if (bytes >= kMinBytes) populate_for_write(p, bytes);
    return p;
  }
  void deallocate(T* p, std::size_t n) {
    if (n * sizeof(T) >= kHugeMinBytes) {
      unmap_aligned(p, n * sizeof(T));
      return;
    }
    std::allocator<T>().deallocate(p, n);
  }

  template <typename U>
  bool operator==(const PopulatingAllocator<U>&) const {
    return true;
  }
};

}  // namespace fulmex::common
