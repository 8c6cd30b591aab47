// Naming threads for the operating system. Linux keeps 15 bytes of a thread's
// name and refuses a longer one outright, so every thread we name goes through
// one cut; the full name stays wherever the thread's owner keeps it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace thread_runtime {

inline constexpr std::size_t kOsThreadNameMax = 15;

// Where a name longer than kOsThreadNameMax bytes is cut. The rules differ only
// for such names; a name that fits is passed unchanged under every rule.
enum class OsNameCut {
  // The first 15 bytes, even inside a multi-byte character.
  kPlainBytes,
  // The first 15 bytes, backed off to the start of the character that would be
  // split, so the OS name stays well-formed UTF-8.
  kUtf8Boundary,
  // The start of the name shortened so that its trailing decimal number stays
  // whole ("thrd-fulmex-index12" -> "thrd-fulmex-i12"), which keeps numbered
  // workers apart in the OS's lists; a number of 15 digits or more keeps its
  // last 15.
  kKeepTrailingNumber,
};

// The name the OS gets for `name` under `cut`: at most kOsThreadNameMax bytes.
std::string os_thread_name(std::string_view name, OsNameCut cut);

// Gives the calling thread os_thread_name(name, cut) as its OS name. A name the
// OS refuses is ignored: naming never stops a thread's work.
void set_os_thread_name(std::string_view name, OsNameCut cut);

}  // namespace thread_runtime
