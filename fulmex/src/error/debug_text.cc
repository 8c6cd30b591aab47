#include "fulmex/src/error/debug_text.h"

#include <cstdint>

#include <fmt/format.h>

#include "vorn_system/text/debug_str.h"

namespace fulmex {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// One step of UTF-8 decoding at `pos`: a valid character (len > 0, valid) or
// the maximal prefix of a character that cannot be completed (valid false,
// len >= 1). Overlong forms, surrogates and values past U+10FFFF are invalid,
// which is what the second-byte ranges below rule out.
struct Step {
  std::size_t len;
  bool valid;
  char32_t code_point;
};

Step decode_one(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<std::uint8_t>(s[pos]);
  if (b0 < 0x80) return {1, true, b0};
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1; cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2; cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3; cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {1, false, 0};
  }
  std::size_t len = 1;
  for (std::size_t i = 0; i < need; ++i) {
    if (pos + len >= s.size()) return {len, false, 0};
    const auto b = static_cast<std::uint8_t>(s[pos + len]);
    const std::uint8_t min = i == 0 ? lo : 0x80;
    const std::uint8_t max = i == 0 ? hi : 0xBF;
    if (b < min || b > max) return {len, false, 0};
    cp = (cp << 6) | (b & 0x3F);
    ++len;
  }
  return {len, true, cp};
}

std::string native_bytes(const std::filesystem::path& path) { return path.native(); }

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Step step = decode_one(bytes, pos);
    if (step.valid) {
      out.append(bytes.substr(pos, step.len));
    } else {
      out.append(kReplacement);
    }
    pos += step.len;
  }
  return out;
}

std::string debug_quoted(std::string_view text) {
  // One quoting rule for the whole system, so engine texts and the node's
  // own error texts show the same input the same way.
  return vorn::system::text::debug_quote(text);
}

std::string path_plain(const std::filesystem::path& path) { return lossy_utf8(native_bytes(path)); }

std::string path_debug(const std::filesystem::path& path) { return debug_quoted(native_bytes(path)); }

}  // namespace fulmex
