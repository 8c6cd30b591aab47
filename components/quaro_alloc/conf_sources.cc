#include "quaro_alloc/conf_sources.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include <unistd.h>

// Weak: the program's definitions when it has them (jemalloc reads the same
// symbols), null otherwise. The second is not exported by the shared
// library, so only a program that defines it has one.
extern "C" const char* malloc_conf __attribute__((weak));
extern "C" const char* malloc_conf_2_conf_harder __attribute__((weak));

namespace quaro_alloc {
namespace {

std::string or_empty(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

ConfSources read_conf_sources(MallctlFn fn) {
  ConfSources out;
  const char* built_in = nullptr;
  if (mallctl_read(fn, "config.malloc_conf", built_in) == 0) out[0] = or_empty(built_in);
  if (&malloc_conf != nullptr) out[1] = or_empty(malloc_conf);
  // The link's target is the text, not a file to open; jemalloc reads at
  // most PATH_MAX bytes of it.
  char link[PATH_MAX];
  const ssize_t n = ::readlink("/etc/malloc.conf", link, sizeof link);
  if (n > 0) out[2].assign(link, static_cast<size_t>(n));
  // jemalloc ignores the environment of a set-user-ID program the same way.
  out[3] = or_empty(::secure_getenv("MALLOC_CONF"));
  if (&malloc_conf_2_conf_harder != nullptr) out[4] = or_empty(malloc_conf_2_conf_harder);
  return out;
}

std::optional<bool> bool_conf_setting(std::span<const std::string> sources, std::string_view key) {
  std::optional<bool> value;
  for (std::string_view rest : sources) {
    while (!rest.empty()) {
      size_t k = 0;
      while (k < rest.size() && is_key_char(rest[k])) ++k;
      // A pair without `:` after its key (a stray character, or a key at
      // the end) is malformed: jemalloc reads no further in this source.
      if (k == rest.size() || rest[k] != ':') break;
      const std::string_view name = rest.substr(0, k);
      rest.remove_prefix(k + 1);
      const std::string_view v = rest.substr(0, rest.find(','));
      rest.remove_prefix(std::min(rest.size(), v.size() + 1));
      if (name != key) continue;
      if (v == "true") value = true;
      if (v == "false") value = false;
    }
  }
  return value;
}

}  // namespace quaro_alloc
