#include "vorn_common/s3/payload.h"

#include <sys/mman.h>

#include <cstring>
#include <new>

namespace vorn::common::s3 {

namespace {
constexpr std::size_t kHugePage = 2u << 20;
}

Payload Payload::allocate(std::size_t n) {
  Payload p;
  char* mem = nullptr;
  std::size_t cap = n;
  if (n >= kHugePage) {
    cap = (n + kHugePage - 1) / kHugePage * kHugePage;
    mem = static_cast<char*>(std::aligned_alloc(kHugePage, cap));
    // Only a hint: without huge pages the buffer works the same, just slower to touch.
    if (mem != nullptr) ::madvise(mem, cap, MADV_HUGEPAGE);
  } else {
    mem = static_cast<char*>(std::malloc(n > 0 ? n : 1));
  }
  if (mem == nullptr) throw std::bad_alloc();
  p.p_.reset(mem);
  p.size_ = n;
  p.capacity_ = cap;
  return p;
}

Payload Payload::copy_of(std::string_view bytes) {
  Payload p = allocate(bytes.size());
  if (!bytes.empty()) std::memcpy(p.data(), bytes.data(), bytes.size());
  return p;
}

}  // namespace vorn::common::s3
