// The typed values a column may present besides plain numbers: date-times
// and IPv6 addresses (IPv4 addresses are stored IPv4-mapped).
#pragma once

#include <array>
#include <compare>
#include <cstdint>

namespace fulmex::columnar::column_values {

// A point in time as the column stores it: signed nanoseconds since the Unix
// epoch (truncated to the field's precision by the writer).
struct DateTime {
  int64_t timestamp_nanos = 0;

  friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

// An IPv6 address: its 16 bytes in network (big-endian) order.
struct Ipv6Addr {
  std::array<uint8_t, 16> octets{};

  friend auto operator<=>(const Ipv6Addr&, const Ipv6Addr&) = default;
};

}  // namespace fulmex::columnar::column_values
