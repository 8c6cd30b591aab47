#include "fulmex/common/populating_allocator.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace fulmex::common {
namespace {

// Pages of [p, p + len) the kernel has mapped, of all whole pages there.
std::pair<size_t, size_t> resident_pages(const void* p, size_t len) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + len) & ~(page - 1);
  std::vector<unsigned char> in((end - start) / page);
  EXPECT_EQ(mincore(reinterpret_cast<void*>(start), end - start, in.data()), 0);
  size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return {n, in.size()};
}

TEST(PopulatingAllocator, LargeBuffersAreMappedBeforeTheFirstWrite) {
#ifndef MADV_POPULATE_WRITE
  GTEST_SKIP() << "the kernel headers have no MADV_POPULATE_WRITE";
#else
  // 4 MiB: well above the threshold and above malloc's mapping threshold, so
  // the memory is fresh; reserve writes nothing.
  // Whether this kernel knows the request at all.
  void* probe = mmap(nullptr, 1 << 16, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(probe, MAP_FAILED);
  const bool supported = madvise(probe, 1 << 16, MADV_POPULATE_WRITE) == 0;
  munmap(probe, 1 << 16);
  if (!supported) GTEST_SKIP() << "this kernel refuses MADV_POPULATE_WRITE";

  std::vector<uint64_t, PopulatingAllocator<uint64_t>> big;
  big.reserve(size_t{1} << 19);
  const auto [resident, total] = resident_pages(big.data(), big.capacity() * sizeof(uint64_t));
  ASSERT_GT(total, 1000u);
  EXPECT_EQ(resident, total);
  // Still an ordinary buffer.
  big.assign(big.capacity(), 7);
  EXPECT_EQ(big.back(), 7u);
#endif
}

// Buffers of 4 MiB and more have mappings of their own: aligned for huge
// pages, holding no whole page more than asked for, gone once freed.
TEST(PopulatingAllocator, BuffersOfFourMiBAndMoreHaveTheirOwnAlignedMapping) {
  PopulatingAllocator<uint32_t> alloc;
  constexpr size_t kHugeMin = PopulatingAllocator<uint32_t>::kHugeMinBytes;
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // Sizes below, at and past the step, and a tail that is not a whole page.
  for (const size_t bytes : {kHugeMin - 4, kHugeMin, kHugeMin + 3 * 4096 + 8, kHugeMin + 3 * kHugePageBytes}) {
    SCOPED_TRACE(bytes);
    const size_t n = bytes / sizeof(uint32_t);
    uint32_t* p = alloc.allocate(n);
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint32_t>(i * 7);
    size_t wrong = 0;
    for (size_t i = 0; i < n; ++i) wrong += p[i] != static_cast<uint32_t>(i * 7);
    EXPECT_EQ(wrong, 0u);
    const auto at = reinterpret_cast<uintptr_t>(p);
    if (bytes < kHugeMin) {
      alloc.deallocate(p, n);
      continue;
    }
    EXPECT_EQ(at % kHugePageBytes, 0u);
    // The page after the buffer's last one is not part of the mapping.
    const uintptr_t end = (at + bytes + page - 1) & ~(page - 1);
    std::vector<unsigned char> in(1);
    EXPECT_NE(mincore(reinterpret_cast<void*>(end), page, in.data()), 0);
    alloc.deallocate(p, n);
    // Unmapped: mincore refuses the range.
    EXPECT_NE(mincore(reinterpret_cast<void*>(at), page, in.data()), 0);
  }
}

}  // namespace
}  // namespace fulmex::common
