// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320), the checksum of
// file footers and of the meta.json watcher.
#pragma once

#include <cstdint>
#include <span>

namespace fulmex::directory {

// The CRC-32 of `bytes` continued from `crc` (0 to start), equal to zlib's
// crc32(crc, bytes). Every byte of a new engine file passes through here, so
// on processors with carry-less multiplication the bulk is folded 64 bytes at
// a time; the rest goes through zlib.
uint32_t crc32_ieee(uint32_t crc, std::span<const uint8_t> bytes);

}  // namespace fulmex::directory
