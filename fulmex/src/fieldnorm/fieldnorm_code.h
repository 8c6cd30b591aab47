// The fieldnorm id: one byte per document and field standing for the
// field's token count, coarser as counts grow. Byte layout:
// docs/formats/engine-fieldnorm.md.
#pragma once

#include <array>
#include <cstdint>

namespace fulmex::fieldnorm {

namespace detail {

constexpr std::array<uint32_t, 256> make_fieldnorm_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t id = 0; id <= 40; ++id) t[id] = id;
  // Past 40, each run of 8 ids doubles the step: 42, 44, ..., 56; 60, ...
  for (uint32_t id = 41; id < 256; ++id) {
    const uint32_t g = (id - 41) / 8;
    const uint32_t j = (id - 41) % 8 + 1;
    t[id] = 24 + (uint32_t{1} << (g + 4)) + j * (uint32_t{1} << (g + 1));
  }
  return t;
}

}  // namespace detail

// Entry id is the token count that fieldnorm id `id` stands for; strictly
// ascending, FIELDNORM_TABLE[0] = 0, FIELDNORM_TABLE[255] = 2,013,265,944.
inline constexpr std::array<uint32_t, 256> FIELDNORM_TABLE = detail::make_fieldnorm_table();

// The largest id whose table value is at most `count`; counts from
// 2,013,265,944 up give 255.
uint8_t encode_fieldnorm(uint32_t count);

// FIELDNORM_TABLE[id]. decode(encode(c)) <= c, equal for c <= 40 and for
// the table's values.
inline uint32_t decode_fieldnorm(uint8_t id) { return FIELDNORM_TABLE[id]; }

// The same pair under the names callers of the norms use.
inline uint8_t fieldnorm_to_id(uint32_t count) { return encode_fieldnorm(count); }
inline uint32_t id_to_fieldnorm(uint8_t id) { return decode_fieldnorm(id); }

}  // namespace fulmex::fieldnorm
