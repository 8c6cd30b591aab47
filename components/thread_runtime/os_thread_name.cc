#include "thread_runtime/os_thread_name.h"

#include <pthread.h>

namespace thread_runtime {
namespace {

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string os_thread_name(std::string_view name, OsNameCut cut) {
  constexpr std::size_t kMax = kOsThreadNameMax;
  if (name.size() <= kMax) return std::string(name);
  switch (cut) {
    case OsNameCut::kPlainBytes:
      break;
    case OsNameCut::kUtf8Boundary: {
      // name[kMax] is the first byte cut off; while it continues a character,
      // that character started inside the kept part and must go too.
      std::size_t n = kMax;
      while (n > 0 && is_continuation_byte(name[n])) --n;
      return std::string(name.substr(0, n));
    }
    case OsNameCut::kKeepTrailingNumber: {
      std::size_t digits = 0;
      while (digits < name.size() && is_digit(name[name.size() - 1 - digits])) ++digits;
      if (digits >= kMax) return std::string(name.substr(name.size() - kMax));
      return std::string(name.substr(0, kMax - digits)) + std::string(name.substr(name.size() - digits));
    }
  }
  return std::string(name.substr(0, kMax));
}

void set_os_thread_name(std::string_view name, OsNameCut cut) {
  const std::string os_name = os_thread_name(name, cut);
  (void)::pthread_setname_np(::pthread_self(), os_name.c_str());
}

}  // namespace thread_runtime
