// The display of a byte string (a key or a value) in messages and error
// texts, under the process-wide redaction setting.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace log_wrappers {

// Redaction setting: 0 off (initial), 1 on ("?"), anything else marker mode.
uint8_t redact_info_log();
void set_redact_info_log(uint8_t mode);

// Borrows the bytes it shows; valid while they are.
struct Value {
  std::span<const uint8_t> bytes;

  explicit Value(std::span<const uint8_t> b) : bytes(b) {}
  explicit Value(std::string_view s)
      : bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()) {}
};

// Upper-case hex when redaction is off, "?" when on, the hex between
// U+2039 and U+203A in marker mode. Read once per call.
std::string to_string(const Value& v);

}  // namespace log_wrappers

// Width and alignment options are ignored on purpose: the text is exact.
template <>
struct fmt::formatter<log_wrappers::Value> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <typename Ctx>
  auto format(const log_wrappers::Value& v, Ctx& ctx) const {
    std::string s = log_wrappers::to_string(v);
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};
