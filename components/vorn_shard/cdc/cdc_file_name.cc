#include "vorn_shard/cdc/cdc_file_name.h"

#include <charconv>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <re2/re2.h>

namespace vorn::shard::cdc {

using base::Error;
using base::ErrorKind;

namespace {

// Keys are matched as bytes, with "." taking every byte, line breaks and
// bytes that are not UTF-8 included: otherwise the unanchored capture would
// start after such a byte and the next key would lose the key's beginning.
re2::RE2::Options byte_options() {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  o.set_dot_nl(true);
  return o;
}

// Compiled once, on first use, and shared read-only by every reader.
const re2::RE2& match_pattern() {
  static const re2::RE2 re(R"(CDC\d{20}\.json$)", byte_options());
  return re;
}
const re2::RE2& capture_pattern() {
  static const re2::RE2 re(R"((.*/CDC)(\d{20})(\.json)$)", byte_options());
  return re;
}

}  // namespace

bool is_cdc_file_name(std::string_view key) {
  return re2::RE2::PartialMatch(re2::StringPiece(key.data(), key.size()), match_pattern());
}

base::Result<std::string> next_seq_file(std::string_view key) {
  re2::StringPiece head_sp, digits_sp, tail_sp;
  if (!re2::RE2::PartialMatch(re2::StringPiece(key.data(), key.size()), capture_pattern(), &head_sp,
                              &digits_sp, &tail_sp)) {
    return Error(ErrorKind::kInvalidInput, fmt::format("Failed to capture groups from {}", key));
  }
  const std::string_view head(head_sp.data(), head_sp.size());
  const std::string_view digits(digits_sp.data(), digits_sp.size());
  const std::string_view tail(tail_sp.data(), tail_sp.size());
  std::uint64_t seq = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
  if (ec == std::errc::result_out_of_range) {
    return Error(ErrorKind::kInvalidInput, "number too large to fit in target type")
        .context(fmt::format("Failed to parse sequence number={}", digits));
  }
  // The largest value has no 64-bit successor: an error, never a wrap to 0,
  // which would send the reader back to the start of the log.
  if (seq == std::numeric_limits<std::uint64_t>::max()) {
    return Error(ErrorKind::kInvalidInput, "the next sequence number does not fit in 64 bits")
        .context(fmt::format("Failed to parse sequence number={}", digits));
  }
  return fmt::format("{}{:020}{}", head, seq + 1, tail);
}

}  // namespace vorn::shard::cdc
