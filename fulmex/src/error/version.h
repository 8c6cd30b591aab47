// The engine version record that every footed file carries, and the range
// of index formats this engine can read.
#pragma once

#include <cstdint>

namespace fulmex {

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  std::uint32_t index_format_version = 0;

  friend bool operator==(const Version&, const Version&) = default;
};

// The version of this engine: 0.25.0, writing index format 7.
inline constexpr Version VERSION{0, 25, 0, 7};

// Files of index formats in [kOldestReadableIndexFormat,
// kNewestReadableIndexFormat] are readable; others are incompatible.
inline constexpr std::uint32_t kOldestReadableIndexFormat = 4;
inline constexpr std::uint32_t kNewestReadableIndexFormat = 7;

// True when this engine reads files of `index_format_version`.
constexpr bool is_readable_index_format(std::uint32_t index_format_version) {
  return index_format_version >= kOldestReadableIndexFormat &&
         index_format_version <= kNewestReadableIndexFormat;
}

}  // namespace fulmex
