// A URL parser that follows the WHATWG URL standard for what storage-backend
// URLs and endpoints use: scheme, authority (host, port), path with dot
// segments resolved, query, and form decoding of the query. Departures: no
// base URL (relative references fail), no IDNA (a non-ASCII host of a special
// scheme fails), IPv6 literals are kept as written in lower case, and the
// "file" scheme is treated like the other special schemes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vorn::shard::backend {

struct Url {
  std::string scheme;               // lower case, without ":"
  std::optional<std::string> host;  // serialized; nullopt when the URL has no authority
  std::optional<std::uint16_t> port;  // nullopt when absent or the scheme's default
  std::string path;                 // serialized, percent-escapes kept
  std::optional<std::string> query; // serialized, without "?"

  // Parses `input`; the error's message describes what was wrong (it never
  // repeats the input, which may carry secrets).
  static base::Result<Url> parse(std::string_view input);
};

// application/x-www-form-urlencoded pairs of a query: split on "&", empty
// pieces skipped, name and value split at the first "=", "+" read as space,
// percent-escapes decoded (a malformed one stays as written).
std::vector<std::pair<std::string, std::string>> form_urlencoded_pairs(std::string_view query);

}  // namespace vorn::shard::backend
