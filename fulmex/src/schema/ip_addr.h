// `Ipv6Addr`: the address kind of ip_addr fields; IPv4 values are held in
// their IPv4-mapped form (::ffff:a.b.c.d).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>

namespace fulmex::schema {

using u128 = unsigned __int128;

struct Ipv6Addr {
  std::array<std::uint8_t, 16> octets{};

  // The octets read big-endian as one number, and back.
  u128 to_u128() const;
  static Ipv6Addr from_u128(u128 value);
  // ::ffff:a.b.c.d
  static Ipv6Addr from_ipv4_mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);

  // RFC 5952 text: lowercase hex groups without leading zeros, the longest
  // run of two or more zero groups (the first on a tie) as "::", and
  // IPv4-mapped addresses with a dotted quad.
  std::string to_string() const;

  friend auto operator<=>(const Ipv6Addr&, const Ipv6Addr&) = default;
};

}  // namespace fulmex::schema
