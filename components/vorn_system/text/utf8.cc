/*
 * Decodes UTF-8 one character at a time and builds validation and counting on that decoder.
 * Validation stops at the first sequence the decoder refuses, while counting ignores validity and
 * advances by the reported length, so it needs a nonzero length for refused bytes too.
 */
#include "vorn_system/text/utf8.h"

namespace vorn::system::text {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

// Precondition: pos < text.size(), since the first byte is read before any length check.
Utf8Char decode_utf8(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const std::size_t avail = text.size() - pos;
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};

  // The second byte's allowed range depends on the lead byte; this is where
  // overlongs, surrogates and values above U+10FFFF are excluded.
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  // 0xC0 and 0xC1 are left out because they could only spell values below 0x80 in two bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2; cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3; cp = b0 & 0x0F;
    // E0 A0 80 is U+0800, the smallest value that needs three bytes.
    if (b0 == 0xE0) lo = 0xA0;
    // ED 9F BF is U+D7FF, the last value before the surrogates.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4; cp = b0 & 0x07;
    // F0 90 80 80 is U+10000, the smallest value that needs four bytes.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {};
  }
  if (avail < len) return {};
  const unsigned char b1 = byte(1);
  if (b1 < lo || b1 > hi) return {};
  // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  cp = (cp << 6) | (b1 & 0x3F);
  for (std::size_t i = 2; i < len; ++i) {
    if (!is_continuation(byte(i))) return {};
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  return {cp, len, true};
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Char c = decode_utf8(text, pos);
    if (!c.valid) return false;
    pos += c.length;
  }
  return true;
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) pos += decode_utf8(text, pos).length;
  return n;
}

}  // namespace vorn::system::text
