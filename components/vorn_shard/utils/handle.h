// Row handles: the opaque byte string that identifies a row of a table and is
// also its sort key. Handles travel raw in the API messages, as base64 text in
// change-log records, and as lowercase hexadecimal in log lines.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/result.h"

namespace vorn::json {
class Reader;
}

namespace vorn::shard::utils::handle {

// Bytewise lexicographic order of raw handle bytes: the first differing byte
// decides as an unsigned value, and a proper prefix sorts before the longer
// string. Every handle and key comparison of the system uses this order.
std::strong_ordering compare_handle_bytes(std::string_view a, std::string_view b);

// An owned byte string of any length, empty included; a plain value.
class Handle {
 public:
  Handle() = default;
  explicit Handle(std::string bytes) : bytes_(std::move(bytes)) {}

  // Decodes canonical padded standard base64 ("" gives the empty handle).
  // On bad text the error's outermost message is
  // "Base64 decode failed, handle={}" (the input text) and the decoder's
  // complaint follows it in the chain.
  static base::Result<Handle> from_base64(std::string_view text);

  // Reads the `rowkey` member of a change-log record: JSON null gives no
  // handle; a string is decoded as by `from_base64`. Any other JSON value is
  // the reader's invalid-type error ("expected a string"); bad base64 is a
  // reader error whose message is "Base64 decode failed, handle={}" followed
  // by the reader's position.
  static base::Result<std::optional<Handle>> deserialize(json::Reader& reader);

  // The raw bytes; the reference lives as long as this handle is unchanged.
  const std::string& bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

  // Display form, also the debug form: lowercase hexadecimal, no separators;
  // the empty handle gives "".
  std::string to_string() const;

  friend bool operator==(const Handle&, const Handle&) = default;
  friend std::strong_ordering operator<=>(const Handle& a, const Handle& b) {
    return compare_handle_bytes(a.bytes_, b.bytes_);
  }

 private:
  std::string bytes_;
};

}  // namespace vorn::shard::utils::handle

// "{}" and "{:?}" both give the hexadecimal form.
template <>
struct fmt::formatter<vorn::shard::utils::handle::Handle> {
  constexpr auto parse(format_parse_context& ctx) -> decltype(ctx.begin()) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') ++it;
    if (it != ctx.end() && *it != '}') throw format_error("invalid format for Handle");
    return it;
  }
  template <typename FormatContext>
  auto format(const vorn::shard::utils::handle::Handle& h, FormatContext& ctx) const
      -> decltype(ctx.out()) {
    return fmt::format_to(ctx.out(), "{}", h.to_string());
  }
};
