/*
 * Converts between sixteen address octets, their numeric value and text. The text form first
 * splits the octets into eight 16-bit groups, then takes the dotted-quad branch or the zero-run
 * search.
 */
#include "fulmex/src/schema/ip_addr.h"

#include <fmt/format.h>

namespace fulmex::schema {

u128 Ipv6Addr::to_u128() const {
  u128 v = 0;
  for (std::uint8_t o : octets) v = (v << 8) | o;
  return v;
}

Ipv6Addr Ipv6Addr::from_u128(u128 value) {
  Ipv6Addr addr;
  for (int i = 15; i >= 0; --i) {
    addr.octets[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
  return addr;
}

Ipv6Addr Ipv6Addr::from_ipv4_mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  Ipv6Addr addr;
  addr.octets[10] = 0xFF;
  addr.octets[11] = 0xFF;
  addr.octets[12] = a;
  addr.octets[13] = b;
  addr.octets[14] = c;
  addr.octets[15] = d;
  return addr;
}

std::string Ipv6Addr::to_string() const {
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{octets[2 * i]} << 8) | octets[2 * i + 1];

  const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                      groups[4] == 0 && groups[5] == 0xFFFF;
  if (mapped) {
    return fmt::format("::ffff:{}.{}.{}.{}", octets[12], octets[13], octets[14], octets[15]);
  }

  // A start of 8 lies outside the group range and means no run to shorten. The strict comparison
  // below keeps the earlier of two equally long runs.
  std::size_t best_start = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = 8;

  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own increment supplies the last step. For 1:0:0:0:0:0:0:1 the run starts at 1
      // with length 6, so i becomes 6, then 7, giving "1::1".
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

}  // namespace fulmex::schema
