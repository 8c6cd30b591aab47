#include "quaro_alloc/mallctl.h"

// Weak: resolves to the allocator's definition when one is linked and stays
// null otherwise, so this library links into any binary.
extern "C" int mallctl(const char*, void*, size_t*, void*, size_t) __attribute__((weak));

namespace quaro_alloc {

MallctlFn linked_mallctl() { return &mallctl != nullptr ? &mallctl : nullptr; }

}  // namespace quaro_alloc
