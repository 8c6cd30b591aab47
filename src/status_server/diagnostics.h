// The routes that need no profiler: command line, symbol count and symbol
// lookup for the pprof tool's remote protocol, allocator statistics, and the
// operator route that only a meta-service node serves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "status_server/http_types.h"

namespace vorn::status_server {

// 200, the NUL-terminated arguments, text/plain with nosniff.
Response get_cmdline(const std::string& cmdline);

// 200 "num_symbols: 1\n": symbol lookup is available.
Response get_symbol_count();

// One hexadecimal piece of a lookup body: leading "0x" removed (repeatedly),
// an optional "+", then hex digits; none when it does not parse.
std::optional<uint64_t> parse_symbol_address(std::string_view piece);

// The lookup answer for `body` ("+"-separated addresses), resolved in this
// process. None when the body is not UTF-8 text: the exchange then ends
// without an answer. Blocking (reads debug information): call on the
// blocking pool.
std::optional<Response> get_symbol(const std::string& body);

// Builds the process's symbolizer ahead of the first lookup. Blocking.
void warm_up_symbolizer();

// The allocator's statistics text: empty, as the allocator's own printer is
// not called.
std::string get_malloc_stats();

// 404 with the fixed text, whatever the query.
Response compact_range_operator();

}  // namespace vorn::status_server
