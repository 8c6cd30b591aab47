// Address to function names for the running process, from the symbol tables
// and debug information of its loaded files (libdw). It reads files only:
// never the memory at an address, which may be unmapped or hostile input
// (the symbol route passes addresses from a client).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

typedef struct Dwfl Dwfl;
typedef struct Dwfl_Module Dwfl_Module;

namespace vorn::status_server::profile {

// One function at an address: an inlined one or the real one.
struct SymbolFrame {
  std::string function;  // demangled
  std::string file;      // empty when unknown
  int64_t line = 0;      // 0 when unknown
};

// One loaded file of the process.
struct LoadedModule {
  uintptr_t start = 0;
  uintptr_t end = 0;
  std::string path;
  std::string build_id;  // lowercase hexadecimal; empty when the file has none
};

class Symbolizer {
 public:
  // Reads the process's current mappings; files loaded later are unknown to
  // the result.
  static base::Result<std::unique_ptr<Symbolizer>> for_current_process();
  ~Symbolizer();
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;

  // The functions at `addr`, innermost inlined first, the containing
  // function last; empty when no loaded file names it. Pass a return address
  // minus one to get its call site.
  std::vector<SymbolFrame> frames(uintptr_t addr);

  // The demangled name of the symbol that contains `addr`; none when unknown.
  std::optional<std::string> function_name(uintptr_t addr);

  // The loaded file holding `addr`, as an index into modules(); none outside.
  std::optional<size_t> module_index(uintptr_t addr);
  const std::vector<LoadedModule>& modules() const { return modules_; }

 private:
  Symbolizer() = default;

  // The address ranges of one compile unit's functions, sorted by start:
  // finding the function of an address is a binary search instead of a walk
  // over the unit's whole DIE tree (which is long for template-heavy units).

 public:
  struct FunctionRange {
    uint64_t low;
    uint64_t high;
    uint64_t die_offset;
  };

 private:
  const std::vector<FunctionRange>& functions_of_unit(Dwfl_Module* mod, void* cudie);

  // libdw's module handles are not safe to use from two threads at once.
  std::mutex mu_;
  Dwfl* dwfl_ = nullptr;
  std::map<std::pair<Dwfl_Module*, uint64_t>, std::vector<FunctionRange>> units_;
  std::vector<LoadedModule> modules_;
};

// `name` demangled, or unchanged when it is no mangled C++ name.
std::string demangle(const char* name);

}  // namespace vorn::status_server::profile
