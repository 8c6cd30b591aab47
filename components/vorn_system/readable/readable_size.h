// `ReadableSize`: a byte count that the configuration writes as a readable
// text ("128MiB", "32 MB", "1.5K", or a plain integer).
#pragma once

#include <compare>
#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace vorn::system::readable {

class ReadableSize {
 public:
  static constexpr std::uint64_t kKiB = std::uint64_t{1} << 10;
  static constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  static constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  static constexpr std::uint64_t kTiB = std::uint64_t{1} << 40;
  static constexpr std::uint64_t kPiB = std::uint64_t{1} << 50;

  constexpr ReadableSize() = default;
  constexpr explicit ReadableSize(std::uint64_t bytes) : bytes_(bytes) {}

  // Sizes in binary units. Precondition: the product fits in 64 bits.
  static constexpr ReadableSize kib(std::uint64_t n) { return ReadableSize(n * kKiB); }
  static constexpr ReadableSize mib(std::uint64_t n) { return ReadableSize(n * kMiB); }
  static constexpr ReadableSize gib(std::uint64_t n) { return ReadableSize(n * kGiB); }

  // Parses a readable size: a number, optional blanks, and a unit among
  // B, K/KB/KiB, M/MB/MiB, G/GB/GiB, T/TB/TiB, P/PB/PiB (all powers of 1,024,
  // case-sensitive); no unit means bytes. Surrounding Unicode white space is
  // ignored. An integer without unit (or with B) is read exactly; anything
  // else in double precision, truncated toward zero and saturated to the
  // 64-bit range. A number with a leading '-' is refused ("-0" too). On
  // failure the error (kind kInvalidInput) carries the message only, which
  // quotes the whole input.
  static base::Result<ReadableSize> from_str(std::string_view text);

  constexpr std::uint64_t bytes() const { return bytes_; }

  friend constexpr auto operator<=>(const ReadableSize&, const ReadableSize&) = default;

 private:
  std::uint64_t bytes_ = 0;
};

}  // namespace vorn::system::readable
