#include "vorn_shard/utils/handle.h"

#include <algorithm>

#include "codec/base64.h"
#include "codec/hex.h"

namespace vorn::shard::utils::handle {

std::strong_ordering compare_handle_bytes(std::string_view a, std::string_view b) {
  // Compare as unsigned bytes explicitly: plain `char` is signed here.
  return std::lexicographical_compare_three_way(
      a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) <=> static_cast<unsigned char>(y);
      });
}

base::Result<Handle> Handle::from_base64(std::string_view text) {
  auto decoded = codec::base64_decode(text);
  if (!decoded.ok()) {
    return std::move(decoded).error().context(
        fmt::format("Base64 decode failed, handle={}", text));
  }
  return Handle(std::move(decoded).value());
}

std::string Handle::to_string() const { return codec::hex_lower(bytes_); }

}  // namespace vorn::shard::utils::handle
