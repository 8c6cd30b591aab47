#include "codec/base64.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace vorn::codec {

namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t kNotSymbol = -1;

constexpr std::array<int8_t, 256> make_decode_table() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = kNotSymbol;
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr auto kDecode = make_decode_table();

base::Error complaint(std::string message) {
  return base::Error(base::ErrorKind::kInvalidInput, std::move(message));
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t v = uint32_t{bytes[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

base::Result<std::string> base64_decode(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (kDecode[b] == kNotSymbol && b != '=') {
      return complaint(fmt::format("Invalid symbol {}, offset {}.", b, i));
    }
  }
  // '=' may only form the trailing run; one followed by a symbol stands where
  // a symbol belongs.
  const size_t symbols = std::min(text.find('='), text.size());
  for (size_t i = symbols; i < text.size(); ++i) {
    if (text[i] != '=') {
      return complaint(fmt::format("Invalid symbol {}, offset {}.", uint8_t{'='}, symbols));
    }
  }
  const size_t pad = text.size() - symbols;
  if (pad > 2) return complaint("Invalid padding");

  // A lone symbol in the last group carries only 6 bits: not even one byte.
  if (symbols % 4 == 1) return complaint("Invalid input length");
  const size_t needed_pad = (4 - symbols % 4) % 4;
  if (pad != needed_pad) return complaint("Invalid padding");

  // The last symbol of a short group holds bits below the last whole byte;
  // canonical text keeps them zero, so each byte string has one encoding.
  const uint8_t unused_mask = symbols % 4 == 2 ? 0x0f : symbols % 4 == 3 ? 0x03 : 0x00;
  if (unused_mask != 0) {
    const auto last = static_cast<uint8_t>(text[symbols - 1]);
    if ((kDecode[last] & unused_mask) != 0) {
      return complaint(fmt::format("Invalid last symbol {}, offset {}.", last, symbols - 1));
    }
  }

  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < symbols; ++i) {
    // Only the bits not yet emitted matter; masking keeps the accumulator small.
    acc = ((acc << 6) | static_cast<uint32_t>(kDecode[static_cast<uint8_t>(text[i])])) & 0xffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace vorn::codec
