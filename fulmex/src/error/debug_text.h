// Plain and debug text forms shared by every engine error.
//
// The engine's error texts embed the debug forms of paths and strings, so
// these must be the same everywhere: a debug form is the text in double
// quotes with quotes, backslashes and control characters escaped.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace fulmex {

// `bytes` as UTF-8 text; every maximal invalid sequence becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// `text` in its debug (quoted) form: text/debug_str.h.
std::string debug_quoted(std::string_view text);

// A path's plain form: its characters as they are, invalid UTF-8 as U+FFFD.
std::string path_plain(const std::filesystem::path& path);

// A path's debug form: `debug_quoted` of its bytes.
std::string path_debug(const std::filesystem::path& path);

// A JSON reader error in its debug form, message, line and column apart:
// Error("missing field `x`", line: 1, column: 2). An error without the
// reader's position suffix shows its whole text as the message.
std::string json_error_debug(const vorn::base::Error& error);

}  // namespace fulmex
