/*
 * Makes segment ids and converts them between 16 raw bytes and text. Both public parsers check the
 * outer shape of the text first and then share one digit reader, which reports bad input by an
 * empty result. The text forms all derive from hex_string(), so they agree on digit order and
 * lowercase.
 */
#include "fulmex/src/index/segment_id.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "fulmex/common/panic.h"

namespace fulmex::index {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Returns -1 for anything but a hex digit, which callers must test before combining digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hex digits, skipping hyphens exactly at the positions of the
// hyphenated form when `hyphenated` is set.
std::optional<SegmentId> parse_digits(std::string_view text, bool hyphenated) {
  SegmentId::Bytes bytes{};
  size_t pos = 0;
  for (size_t i = 0; i < 16; ++i) {
    // Hyphens stand before bytes 4, 6, 8 and 10, giving digit groups of 8-4-4-4-12.
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (pos >= text.size() || text[pos] != '-') return std::nullopt;
      ++pos;
    }
    // Must come before the two reads below, or a short text would be read past its end.
    if (pos + 2 > text.size()) return std::nullopt;
    int hi = hex_value(text[pos]);
    int lo = hex_value(text[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  // Leftover characters make the whole text invalid.
  if (pos != text.size()) return std::nullopt;
  return SegmentId::from_bytes(bytes);
}

}  // namespace

SegmentId SegmentId::generate_random() {
  Bytes bytes{};
  size_t filled = 0;
  while (filled < bytes.size()) {
    // May deliver fewer bytes than asked or be interrupted by a signal, so the loop continues from
    // what is already filled.
    ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No entropy source means no unique ids; carrying on would risk two
      // segments sharing file names.
      common::panic(std::string("getrandom failed: ") + std::strerror(errno));
    }
    filled += static_cast<size_t>(n);
  }
  // The high half of byte 6 becomes 4, the version: 0xff turns into 0x4f.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become 10, the variant: 0xff turns into 0xbf and 0x00 into 0x80.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
  return SegmentId(bytes);
}

// Removes one wrapper at most, so a braced id behind the "urn:uuid:" prefix ends up with the wrong
// length and is refused.
std::optional<SegmentId> SegmentId::parse_uuid(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() > kUrn.size() && text.substr(0, kUrn.size()) == kUrn) {
    text.remove_prefix(kUrn.size());
  } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
  }
  if (text.size() == 32) return parse_digits(text, false);
  if (text.size() == 36) return parse_digits(text, true);
  return std::nullopt;
}

std::optional<SegmentId> SegmentId::from_hex_string(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  // Uppercase is refused here because parse_digits would accept it, and two spellings would then
  // name one id.
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return parse_digits(text, false);
}

std::string SegmentId::hex_string() const {
  std::string out;
  out.reserve(32);
  for (uint8_t b : bytes_) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0f]);
  }
  return out;
}

std::string SegmentId::short_uuid_string() const { return hex_string().substr(0, 8); }

std::string SegmentId::uuid_string() const {
  std::string hex = hex_string();
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < hex.size(); ++i) {
    // Digit positions 8, 12, 16 and 20 are twice the byte positions used by parse_digits.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(hex[i]);
  }
  return out;
}

std::string SegmentId::debug_string() const { return "Seg(\"" + short_uuid_string() + "\")"; }

}  // namespace fulmex::index
