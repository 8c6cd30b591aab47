/*
 * Turns the raw text of a request into values: decoded query pairs, range-checked integers and a
 * yes or no for gzip. Routes first split and decode the query, then hand single values to the
 * integer parsers, whose error text goes to the client as it stands. The functions share no
 * mutable state; bad numbers come back as an error Result, while the query parser has no failure
 * case.
 */
#include "status_server/query.h"

#include <limits>

namespace vorn::status_server {

namespace {

// -1 marks a character that is no hex digit; callers must test for it before using the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" not followed by two hex digits stays as it is.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      // Skips the two digits just read; the loop's own step passes the "%".
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

base::Error parse_error(const char* text) { return base::Error(base::ErrorKind::kInvalidInput, text); }

constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kInvalid = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";

}  // namespace

std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  // "<=" lets pos equal the size after a trailing "&", which yields an empty pair that is skipped.
  // With no "&" left, pos becomes size + 1 and the loop ends.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(pos, amp - pos);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      // Splitting comes before decoding, so %26 and %3D in a key or value stay data. Without "=",
      // eq is npos and substr takes the whole pair.
      std::string key = form_decode(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
      out[std::move(key)] = std::move(value);
    }
    pos = amp + 1;
  }
  return out;
}

base::Result<uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return parse_error(kEmpty);
  uint64_t v = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return parse_error(kInvalid);
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d against the maximum without computing it: at v = 1844674407370955161 a next
    // digit 5 still fits and 6 does not. The loop goes on after an overflow so that a later
    // non-digit is reported as invalid rather than as too large.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) return parse_error(kTooLarge);
  return v;
}

base::Result<int32_t> parse_i32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return parse_error(kEmpty);
  int64_t v = 0;
  bool out_of_range = false;
  for (char c : text) {
    if (c < '0' || c > '9') return parse_error(kInvalid);
    if (!out_of_range) {
      v = v * 10 + (c - '0');
      // One above the int32 maximum is let through, as -2147483648 needs the magnitude 2147483648;
      // the sign decides below. Stopping the sum there also keeps v far inside int64_t.
      if (v > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) out_of_range = true;
    }
  }
  if (negative) {
    if (out_of_range || -v < std::numeric_limits<int32_t>::min()) return parse_error(kTooSmall);
    return static_cast<int32_t>(-v);
  }
  if (out_of_range || v > std::numeric_limits<int32_t>::max()) return parse_error(kTooLarge);
  return static_cast<int32_t>(v);
}

bool accepts_gzip(const std::string* accept_encoding) {
  if (accept_encoding == nullptr) return false;
  for (char ch : *accept_encoding) {
    unsigned char c = static_cast<unsigned char>(ch);
    // One such byte anywhere rejects the whole value, even after a piece that names gzip.
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  }
  std::string_view v = *accept_encoding;
  size_t pos = 0;
  while (pos <= v.size()) {
    size_t comma = v.find(',', pos);
    if (comma == std::string_view::npos) comma = v.size();
    std::string_view piece = v.substr(pos, comma - pos);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (piece == "gzip" || piece.starts_with("gzip;")) return true;
    pos = comma + 1;
  }
  return false;
}

}  // namespace vorn::status_server
