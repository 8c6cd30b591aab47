#include "quaro_util/escape.h"

#include <array>
#include <cstring>

namespace quaro_util {
namespace {

// Per byte: its escaped form padded to 4 bytes, and how many of them count.
// Writing all 4 and advancing by the count keeps the loop free of branches.
struct Entry {
  char text[4];
  uint8_t len;
};

constexpr std::array<Entry, 256> make_table() {
  std::array<Entry, 256> t{};
  for (int b = 0; b < 256; ++b) {
    Entry e{};
    auto two = [&](char c) {
      e.text[0] = '\\';
      e.text[1] = c;
      e.len = 2;
    };
    switch (b) {
      case '\n': two('n'); break;
      case '\r': two('r'); break;
      case '\t': two('t'); break;
      case '"': two('"'); break;
      case '\\': two('\\'); break;
      default:
        if (b >= 0x20 && b <= 0x7E) {
          e.text[0] = static_cast<char>(b);
          e.len = 1;
        } else {
          e.text[0] = '\\';
          e.text[1] = static_cast<char>('0' + (b >> 6));
          e.text[2] = static_cast<char>('0' + ((b >> 3) & 7));
          e.text[3] = static_cast<char>('0' + (b & 7));
          e.len = 4;
        }
    }
    t[static_cast<size_t>(b)] = e;
  }
  return t;
}

constexpr std::array<Entry, 256> kTable = make_table();

}  // namespace

std::string escape(std::span<const uint8_t> bytes) {
  // Room for the worst case (4 per byte) up front, cut back after.
  std::string out(bytes.size() * 4, '\0');
  char* p = out.data();
  for (uint8_t b : bytes) {
    const Entry& e = kTable[b];
    std::memcpy(p, e.text, 4);
    p += e.len;
  }
  out.resize(static_cast<size_t>(p - out.data()));
  return out;
}

}  // namespace quaro_util
