// Access to the allocator's name-based control call. The allocator is linked
// into executables only (and never into sanitizer builds), so the call is
// found at run time: without it every control read fails with ENOENT.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace quaro_alloc {

using MallctlFn = int (*)(const char* name, void* oldp, size_t* oldlenp, void* newp,
                          size_t newlen);

// The control call of the linked allocator, or nullptr without one.
MallctlFn linked_mallctl();

// Reads a value of exactly sizeof(T) bytes; 0 or the control call's error
// number (ENOENT when no allocator control is linked).
template <typename T>
int mallctl_read(MallctlFn fn, const char* name, T& out) {
  if (fn == nullptr) return ENOENT;
  size_t len = sizeof(T);
  return fn(name, &out, &len, nullptr, 0);
}

}  // namespace quaro_alloc
