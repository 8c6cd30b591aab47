/*
 * Converts handles between their text forms and raw bytes, and defines the byte order behind the
 * comparison operators. Reading from JSON goes through from_base64, so both ways in accept the
 * same text and word a decoding failure alike. Display goes the other way, from the stored bytes
 * to hexadecimal.
 */
#include "vorn_shard/utils/handle.h"

#include <algorithm>

#include "codec/base64.h"
#include "codec/hex.h"
#include "json/reader.h"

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

base::Result<std::optional<Handle>> Handle::deserialize(json::Reader& reader) {
  VORN_ASSIGN_OR_RETURN(json::ValueKind kind, reader.peek_kind());
  // Peeking does not consume the value, so the null must still be read before the reader can move
  // on to what follows it.
  if (kind == json::ValueKind::kNull) {
    VORN_RETURN_IF_ERROR(reader.read_null());
    return std::optional<Handle>();
  }
  VORN_ASSIGN_OR_RETURN(std::string text, reader.read_string());
  auto handle = from_base64(text);
  // The reader's error carries only the outermost text, with its position.
  if (!handle.ok()) return reader.error_at_last(handle.error().message());
  return std::optional<Handle>(std::move(handle).value());
}

std::string Handle::to_string() const { return codec::hex_lower(bytes_); }

}  // namespace vorn::shard::utils::handle
