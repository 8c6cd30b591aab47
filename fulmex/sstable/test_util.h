// Helpers shared by the table tests: building tables in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fulmex/common/write.h"
#include "fulmex/sstable/dictionary.h"
#include "fulmex/sstable/writer.h"

namespace fulmex::sstable::testing {

// The span points into the caller's characters, which must outlive it.
inline std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline std::string str_of(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Gives an empty vector when an insert or the finish fails. The inner scope ends the writer before
// its output buffer is taken.
inline std::vector<uint8_t> void_table(const std::vector<std::string>& keys) {
  common::VecWriter out;
  {
    VoidSSTableWriter w(out);
    for (const auto& k : keys) {
      if (!w.insert(bytes_of(k)).ok()) return {};
    }
    if (!std::move(w).finish().ok()) return {};
  }
  return std::move(out).take();
}

inline VoidSSTable open_void(std::vector<uint8_t> bytes) {
  return VoidSSTable::open(ownedbytes::FileSlice::from(std::move(bytes))).value();
}

// Starts at the highest byte and shifts down to the lowest: bytes 1, 2 and six zeros give 513. All
// eight bytes must lie within `b`.
inline uint64_t le64_at(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

}  // namespace fulmex::sstable::testing
