// Whatever has a length in bytes: buffers, shared buffers, file slices.
#pragma once

#include <concepts>
#include <cstdint>

namespace fulmex::common {

// A type with `len()` (bytes, unsigned) and `is_empty()`, which must be true
// exactly when `len() == 0`. A concept rather than a base class so that small
// value types (shared buffers, slices) carry no vtable.
template <typename T>
concept HasLen = requires(const T& t) {
  { t.len() } -> std::convertible_to<uint64_t>;
  { t.is_empty() } -> std::same_as<bool>;
};

}  // namespace fulmex::common
