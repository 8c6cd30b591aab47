// `CodecType`: the byte that opens an encoded values blob and names the codec
// that wrote the rest.
#pragma once

#include <cstdint>
#include <optional>

namespace fulmex::columnar::column_values {

enum class CodecType : uint8_t {
  kBitpacked = 0,
  kLinear = 1,
  kBlockwiseLinear = 2,
};

inline uint8_t codec_code(CodecType type) { return static_cast<uint8_t>(type); }

// The codec of a code byte; nothing for a byte no codec uses.
inline std::optional<CodecType> codec_type_from_code(uint8_t code) {
  if (code > 2) return std::nullopt;
  return static_cast<CodecType>(code);
}

}  // namespace fulmex::columnar::column_values
