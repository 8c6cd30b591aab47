/*
 * Formats a byte count by dividing it by the largest decimal unit that fits; 1,536 is below MB,
 * matches KB and gives "1.54 KB".
 */
#include "fulmex/stacker/byte_count.h"

#include <fmt/format.h>

namespace fulmex::stacker {

std::string ByteCount::human_readable() const {
  struct Unit {
    std::uint64_t divisor;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {1'000'000'000'000'000ULL, "PB"}, {1'000'000'000'000ULL, "TB"}, {1'000'000'000ULL, "GB"},
      {1'000'000ULL, "MB"},             {1'000ULL, "KB"},
  };
  // The units must run from large to small: with KB first, 2,000,000 would stop there as "2000.00
  // KB".
  for (const Unit& unit : kUnits) {
    if (bytes_ >= unit.divisor) {
      return fmt::format("{:.2f} {}", static_cast<double>(bytes_) / static_cast<double>(unit.divisor),
                         unit.name);
    }
  }
  return fmt::format("{} B", bytes_);
}

std::ostream& operator<<(std::ostream& os, ByteCount count) { return os << count.human_readable(); }

}  // namespace fulmex::stacker
