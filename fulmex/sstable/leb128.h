// LEB128, the variable-length integers inside table blocks: 7-bit groups,
// least significant first, bit 0x80 set on every byte but the last. This is
// NOT the engine's VInt (which marks the last byte instead); the two must
// never be mixed, so this code has its own names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace fulmex::sstable {

// Appends `v` to `out` (1 to 10 bytes).
void leb128_append(std::vector<uint8_t>& out, uint64_t v);

// Decodes one number at `bytes[pos]` and moves `pos` past it. Nothing (and
// `pos` unchanged) when the number runs past the end or does not fit in 64
// bits; never reads outside `bytes`.
std::optional<uint64_t> leb128_read(std::span<const uint8_t> bytes, size_t& pos);

}  // namespace fulmex::sstable
