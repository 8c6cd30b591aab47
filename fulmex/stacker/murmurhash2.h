// 32-bit MurmurHash2 (multiplier 0x5bd1e995, shift 24) over a byte string,
// as the arena hash map hashes its keys. The value is part of how keys land in
// slots, so it must stay bit-exact.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace fulmex::stacker {

inline constexpr std::uint32_t kMurmurSeed = 0xc13f64afu;

inline std::uint32_t murmurhash2(std::span<const std::uint8_t> key,
                                 std::uint32_t seed = kMurmurSeed) {
  constexpr std::uint32_t m = 0x5bd1e995u;
  constexpr int r = 24;
  std::size_t len = key.size();
  const std::uint8_t* data = key.data();
  // The length enters as its low 32 bits; keys here are at most 65,535 bytes.
  std::uint32_t h = seed ^ static_cast<std::uint32_t>(len);
  while (len >= 4) {
    std::uint32_t k;
    std::memcpy(&k, data, 4);
    if constexpr (std::endian::native == std::endian::big) k = __builtin_bswap32(k);
    k *= m;
    k ^= k >> r;
    k *= m;
    h *= m;
    h ^= k;
    data += 4;
    len -= 4;
  }
  switch (len) {
    case 3:
      h ^= static_cast<std::uint32_t>(data[2]) << 16;
      [[fallthrough]];
    case 2:
      h ^= static_cast<std::uint32_t>(data[1]) << 8;
      [[fallthrough]];
    case 1:
      h ^= data[0];
      h *= m;
      break;
    default:
      break;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

}  // namespace fulmex::stacker
