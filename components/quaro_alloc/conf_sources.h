// The allocator's start-up option texts, read again from where jemalloc
// read them, and the setting they leave of an option. jemalloc keeps an
// option's value (`opt.*`) but not whether anything set it, so telling an
// operator's `false` from the default means reading its sources again.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quaro_alloc/mallctl.h"

namespace quaro_alloc {

// jemalloc 5.3's sources, in the order it applies them (a later setting of
// an option wins): the string built into the library (`config.malloc_conf`),
// the program's `malloc_conf`, the name the /etc/malloc.conf symbolic link
// points to, the MALLOC_CONF environment variable, and the program's
// `malloc_conf_2_conf_harder`. An absent source is empty.
using ConfSources = std::array<std::string, 5>;

// Reads the sources now. Done first thing in main, this is what jemalloc
// read before it: the environment is the one the process started with, and
// only the /etc/malloc.conf link could have been changed in between.
ConfSources read_conf_sources(MallctlFn fn);

// The value the sources leave of the boolean option `key`, parsed as
// jemalloc parses them: `key:value` pairs split by commas; a value other
// than `true` or `false` is refused and leaves the option as it was; a
// malformed pair ends its source. nullopt when nothing set it.
std::optional<bool> bool_conf_setting(std::span<const std::string> sources, std::string_view key);

}  // namespace quaro_alloc
