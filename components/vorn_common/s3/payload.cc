#include "vorn_common/s3/payload.h"

#include <sys/mman.h>

#include <cstring>
#include <new>

namespace vorn::common::s3 {

namespace {
constexpr std::size_t kHugePage = 2u << 20;

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void count_in(std::size_t bytes) {
  const std::size_t now = g_live.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
}  // namespace

std::size_t Payload::footprint(std::size_t n) {
  if (n >= kHugePage) return (n + kHugePage - 1) / kHugePage * kHugePage;
  return n > 0 ? n : 1;
}

std::size_t Payload::live_bytes() { return g_live.load(std::memory_order_relaxed); }
std::size_t Payload::peak_live_bytes() { return g_peak.load(std::memory_order_relaxed); }
void Payload::reset_peak_live_bytes() { g_peak.store(g_live.load(std::memory_order_relaxed), std::memory_order_relaxed); }

void Payload::uncount() {
  if (p_) g_live.fetch_sub(capacity_, std::memory_order_relaxed);
}

Payload Payload::allocate(std::size_t n) {
  Payload p;
  char* mem = nullptr;
  const std::size_t cap = footprint(n);
  if (n >= kHugePage) {
    mem = static_cast<char*>(std::aligned_alloc(kHugePage, cap));
    // Only a hint: without huge pages the buffer works the same, just slower to touch.
    if (mem != nullptr) ::madvise(mem, cap, MADV_HUGEPAGE);
  } else {
    mem = static_cast<char*>(std::malloc(cap));
  }
  if (mem == nullptr) throw std::bad_alloc();
  p.p_.reset(mem);
  p.size_ = n;
  p.capacity_ = cap;
  count_in(cap);
  return p;
}

Payload Payload::copy_of(std::string_view bytes) {
  Payload p = allocate(bytes.size());
  if (!bytes.empty()) std::memcpy(p.data(), bytes.data(), bytes.size());
  return p;
}

}  // namespace vorn::common::s3
