// Reading a request's query and headers: form-decoded query pairs, strict
// decimal integers, and whether the client takes gzip.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vorn::status_server {

// application/x-www-form-urlencoded pairs of `query` (the text after "?"):
// "+" is a blank and %XX a byte, so a literal "+" must be sent as %2B; a key
// without "=" has the empty value; a repeated key keeps its last value.
std::map<std::string, std::string> parse_query(std::string_view query);

// Strict decimal: an optional "+" and then only digits 0-9 (no blanks, no
// "-"). Errors: "cannot parse integer from empty string" (empty, or a lone
// sign), "invalid digit found in string", "number too large to fit in target
// type".
base::Result<uint64_t> parse_u64(std::string_view text);

// As parse_u64, also accepting a leading "-"; below the range: "number too
// small to fit in target type".
base::Result<int32_t> parse_i32(std::string_view text);

// True when an Accept-Encoding value (the first such header; null when
// absent) takes gzip: a piece between commas, trimmed, that is "gzip" or
// begins with "gzip;". A value with a byte outside visible ASCII and tab
// counts as absent.
bool accepts_gzip(const std::string* accept_encoding);

}  // namespace vorn::status_server
