/*
 * Decodes, checks, repairs and writes UTF-8. The walks over a text all use decode_utf8 and advance
 * by the length or subpart it returns; both are at least 1, which is what ends their loops.
 * simdjson decides first whether a text is valid, so its idea of well-formed has to match
 * decode_utf8's.
 */
#include "text/utf8.h"

#include <cstdint>
#include <cstring>

#include <simdjson.h>

namespace vorn::system::text {

Utf8Char decode_utf8(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const std::size_t avail = text.size() - pos;
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true, 1};

  // The second byte's allowed range depends on the lead byte; this is where
  // overlongs, surrogates and values above U+10FFFF are excluded.
  std::size_t len = 0;
  // E0 needs A0 or more, as less would encode below U+0800; ED stops at 9F, before U+D800; F0
  // starts at 90 for U+10000; F4 ends at 8F for U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2; cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3; cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4; cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 upwards cannot start a character; the defaults consume one
    // byte.
    return {};
  }
  // Each following byte must fit its range; the bytes matched before the
  // first misfit (or the end of the text) form the ill-formed subpart.
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    // The bound is tested first, so no byte past the end is read. For E2 82 "a" the misfit is at i
    // = 2: subpart 2, length 1.
    if (i >= avail || byte(i) < min || byte(i) > max) return {0, 1, false, i};
    // E2 82 AC builds up 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  return {cp, len, true, len};
}

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  if (simdjson::validate_utf8(text.data(), text.size())) return std::nullopt;
  return first_invalid_utf8_by_char(text);
}

std::optional<std::size_t> first_invalid_utf8_by_char(std::string_view text) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text.size() - pos >= 8) {
      std::uint64_t eight;
      std::memcpy(&eight, text.data() + pos, 8);
      // No high bit set means eight whole ASCII characters, so the skip cannot land inside a
      // sequence.
      if ((eight & kHigh) == 0) {
        pos += 8;
        continue;
      }
    }
    const Utf8Char c = decode_utf8(text, pos);
    if (!c.valid) return pos;
    pos += c.length;
  }
  return std::nullopt;
}

std::string lossy_utf8(std::string_view text, Replacement per) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_utf8(text, pos);
    if (c.valid) {
      out.append(text.substr(pos, c.length));
      pos += c.length;
    } else {
      out.append(kReplacement);
      // F0 9F 98 at the end gives one replacement per subpart, but three per byte.
      pos += per == Replacement::kPerSubpart ? c.subpart : c.length;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view text) { return !first_invalid_utf8(text).has_value(); }

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) pos += decode_utf8(text, pos).length;
  return n;
}

// Picks the shortest form: U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace vorn::system::text
