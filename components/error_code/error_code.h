// The static code record carried by each error of the placement client.
#pragma once

#include <algorithm>
#include <concepts>
#include <string_view>

#include <fmt/format.h>

namespace error_code {

// A code such as "Mox:Plax:Grpc" and two further texts (empty in this system).
// Constant data: views point at static storage.
struct ErrorCode {
  std::string_view code;
  std::string_view description;
  std::string_view workaround;

  constexpr bool operator==(const ErrorCode& o) const { return code == o.code; }
};

// Anything that carries a code.
template <typename T>
concept ErrorCodeExt = requires(const T& t) {
  { t.error_code() } -> std::convertible_to<ErrorCode>;
};

}  // namespace error_code

// Shows exactly the code text; width and alignment options are ignored.
template <>
struct fmt::formatter<error_code::ErrorCode> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <typename Ctx>
  auto format(const error_code::ErrorCode& c, Ctx& ctx) const {
    return std::copy(c.code.begin(), c.code.end(), ctx.out());
  }
};
