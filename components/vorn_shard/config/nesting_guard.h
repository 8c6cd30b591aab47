// A bound on how deeply a TOML text can nest before it is handed to the TOML
// reader, which recurses once per level of its tree (dotted keys, headers,
// inline tables, arrays) and overflows the stack on a crafted file of a few
// hundred kilobytes. The reader's own limit covers arrays and inline tables
// but not the parts of a dotted key.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vorn::shard::config {

// Far beyond any real configuration, far below what overflows the stack.
inline constexpr std::size_t kMaxNesting = 1024;

// Scans `text` with a light lexer (strings and comments skipped, dotted key
// parts counted, brackets stacked) and returns the byte offset of the first
// token at which an upper bound of the tree depth exceeds `limit`, or nothing
// when the text is safe to parse. Never overestimates a well-formed file by
// more than one level per open bracket.
std::optional<std::size_t> find_excessive_nesting(std::string_view text, std::size_t limit = kMaxNesting);

}  // namespace vorn::shard::config
