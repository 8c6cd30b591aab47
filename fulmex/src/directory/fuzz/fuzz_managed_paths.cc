// Arbitrary bytes as ".managed.json": reading gives a set of names or an
// error, never a crash. Garbage collection deletes what the list names, so
// every name read must be a plain name inside the folder; and a list that
// reads, written back, must read to the same set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fulmex/src/directory/managed_paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace md = fulmex::directory::managed_directory;
  auto paths = md::parse_managed_paths(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!paths.ok()) return 0;
  for (const auto& name : *paths) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
      abort();
    }
  }
  auto text = md::managed_paths_text(*paths);
  if (!text.ok()) abort();  // names read as UTF-8 (or U+FFFD) always write
  auto again = md::parse_managed_paths(*text);
  if (!again.ok() || *again != *paths) abort();
  return 0;
}
