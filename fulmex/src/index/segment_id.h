// The id of a segment: a random version-4 UUID. File names carry it as 32
// lowercase hexadecimal digits, meta.json in the hyphenated 36-character form.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace fulmex::index {

class SegmentId {
 public:
  using Bytes = std::array<uint8_t, 16>;

  // A fresh id from the system's entropy source, version 4, variant 10.
  static SegmentId generate_random();
  static SegmentId from_bytes(const Bytes& bytes) { return SegmentId(bytes); }

  // Parses a UUID in its standard text forms: 32 hex digits, the hyphenated
  // 36-character form, either of them in braces, or with a "urn:uuid:"
  // prefix. Hex digits of either case. Empty on anything else.
  static std::optional<SegmentId> parse_uuid(std::string_view text);
  // Parses exactly 32 lowercase hex digits (a file-name id). Empty otherwise.
  static std::optional<SegmentId> from_hex_string(std::string_view text);

  const Bytes& bytes() const { return bytes_; }

  // "000102...0f": used in file names.
  std::string hex_string() const;
  // The first 8 digits of hex_string().
  std::string short_uuid_string() const;
  // "00010203-0405-0607-0809-0a0b0c0d0e0f": the meta.json form.
  std::string uuid_string() const;
  // Seg("00010203")
  std::string debug_string() const;

  friend auto operator<=>(const SegmentId&, const SegmentId&) = default;
  friend bool operator==(const SegmentId&, const SegmentId&) = default;

 private:
  explicit SegmentId(const Bytes& bytes) : bytes_(bytes) {}
  Bytes bytes_;
};

}  // namespace fulmex::index

template <>
struct std::hash<fulmex::index::SegmentId> {
  size_t operator()(const fulmex::index::SegmentId& id) const noexcept {
    const auto& b = id.bytes();
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
};
