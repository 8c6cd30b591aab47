#include "vorn_common/s3/payload.h"

#include <sys/mman.h>

#include <cstring>
#include <new>

#include "vorn_common/s3/peak_count.h"

namespace vorn::common::s3 {

namespace {
constexpr std::size_t kHugePage = 2u << 20;

PeakCount g_live;
}  // namespace

std::size_t Payload::footprint(std::size_t n) {
  if (n >= kHugePage) return (n + kHugePage - 1) / kHugePage * kHugePage;
  return n > 0 ? n : 1;
}

std::size_t Payload::live_bytes() { return g_live.now(); }
std::size_t Payload::peak_live_bytes() { return g_live.peak(); }
void Payload::reset_peak_live_bytes() { g_live.reset_peak(); }

void Payload::uncount() {
  if (p_) g_live.sub(capacity_);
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
  g_live.add(cap);
  return p;
}

Payload Payload::copy_of(std::string_view bytes) {
  Payload p = allocate(bytes.size());
  if (!bytes.empty()) std::memcpy(p.data(), bytes.data(), bytes.size());
  return p;
}

}  // namespace vorn::common::s3
