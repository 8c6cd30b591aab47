/*
 * Turns the running process's loaded files into a sorted module list, and resolves addresses in
 * them to function names and source lines through libdwfl. for_current_process opens the handle,
 * reports the mappings once and fills modules_, which does not change afterwards. frames takes the
 * line from the line table, finds the containing function through the per-unit cache of
 * functions_of_unit, then walks its DIE tree down to the innermost inlined call. function_name
 * consults symbol tables alone. Both hold mu_ while they use the handle.
 */
#include "status_server/profile/symbolizer.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

namespace vorn::status_server::profile {
namespace {

// No separate debug files are looked up: the standard lookup may ask a
// debuginfod server over the network, which a profile request must never do.
// The files' own debug sections and symbol tables are used.
int no_separate_debuginfo(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*, GElf_Word,
                          char**) {
  return -1;
}

// libdwfl keeps a pointer to this table for as long as the handle lives, hence the static storage.
const Dwfl_Callbacks kCallbacks = {
    dwfl_linux_proc_find_elf, no_separate_debuginfo, nullptr, nullptr,
};

// Runs once per module from dwfl_getmodules; returning DWARF_CB_OK keeps the iteration going. The
// list comes out unsorted as far as this callback is concerned, and its caller sorts it.
int collect_module(Dwfl_Module* mod, void**, const char* name, Dwarf_Addr start, void* arg) {
  auto* out = static_cast<std::vector<LoadedModule>*>(arg);
  Dwarf_Addr low = 0, high = 0;
  const char* main_file = nullptr;
  dwfl_module_info(mod, nullptr, &low, &high, nullptr, nullptr, &main_file, nullptr);
  LoadedModule m;
  m.start = static_cast<uintptr_t>(low != 0 ? low : start);
  m.end = static_cast<uintptr_t>(high);
  m.path = main_file != nullptr ? main_file : (name != nullptr ? name : "");
  // The build id is read from the file, which is opened here.
  GElf_Addr elf_bias = 0;
  dwfl_module_getelf(mod, &elf_bias);
  const unsigned char* bits = nullptr;
  GElf_Addr vaddr = 0;
  int n = dwfl_module_build_id(mod, &bits, &vaddr);
  // Two digits per byte, so 0x0a becomes "0a". A missing id (0) or an error (negative) skips the
  // loop and leaves the string empty.
  for (int i = 0; i < n; ++i) m.build_id += fmt::format("{:02x}", bits[i]);
  out->push_back(std::move(m));
  return DWARF_CB_OK;
}

// Prefers the linkage name, since demangling it gives scope and parameter types where the plain
// name is only the identifier. The integrating lookup follows abstract-origin and specification
// links, because an inlined instance usually carries no name itself. May return null.
const char* die_function_name(Dwarf_Die* die) {
  Dwarf_Attribute attr;
  const char* linkage = nullptr;
  if (dwarf_attr_integrate(die, DW_AT_linkage_name, &attr) != nullptr ||
      dwarf_attr_integrate(die, DW_AT_MIPS_linkage_name, &attr) != nullptr) {
    linkage = dwarf_formstring(&attr);
  }
  if (linkage != nullptr) return linkage;
  return dwarf_diename(die);
}

std::string cu_file(Dwarf_Die* cudie, Dwarf_Word index) {
  Dwarf_Files* files = nullptr;
  size_t n = 0;
  if (dwarf_getsrcfiles(cudie, &files, &n) != 0 || index >= n) return "";
  const char* f = dwarf_filesrc(files, index, nullptr, nullptr);
  return f != nullptr ? f : "";
}

}  // namespace

// "_Z3foov" gives "foo()"; a name the demangler rejects comes back as it was, and null gives an
// empty string. The demangler allocates its result with malloc, so it is copied and freed here.
std::string demangle(const char* name) {
  if (name == nullptr) return "";
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) {
    std::free(out);
    return name;
  }
  std::string s(out);
  std::free(out);
  return s;
}

base::Result<std::unique_ptr<Symbolizer>> Symbolizer::for_current_process() {
  std::unique_ptr<Symbolizer> s(new Symbolizer());
  s->dwfl_ = dwfl_begin(&kCallbacks);
  if (s->dwfl_ == nullptr) return base::Error(fmt::format("dwfl_begin: {}", dwfl_errmsg(-1)));
  dwfl_report_begin(s->dwfl_);
  int rc = dwfl_linux_proc_report(s->dwfl_, getpid());
  // The report is ended even when reading the mappings failed. A positive rc is an errno value;
  // other failures are described by libdwfl's own last error.
  if (dwfl_report_end(s->dwfl_, nullptr, nullptr) != 0 || rc != 0) {
    return base::Error(fmt::format("read the process's mappings: {}", rc > 0 ? strerror(rc) : dwfl_errmsg(-1)));
  }
  dwfl_getmodules(s->dwfl_, collect_module, &s->modules_, 0);
  // module_index does a binary search by start address and depends on this order.
  std::sort(s->modules_.begin(), s->modules_.end(),
            [](const LoadedModule& a, const LoadedModule& b) { return a.start < b.start; });
  return s;
}

Symbolizer::~Symbolizer() {
  if (dwfl_ != nullptr) dwfl_end(dwfl_);
}

// Steps back from the first module starting above the address. With modules [0x1000, 0x3000) and
// [0x5000, 0x6000), 0x2000 gives index 0, 0x4000 falls in the gap and gives none, and 0x800
// precedes them all. Needs no lock, as it reads only modules_.
std::optional<size_t> Symbolizer::module_index(uintptr_t addr) {
  auto it = std::upper_bound(modules_.begin(), modules_.end(), addr,
                             [](uintptr_t a, const LoadedModule& m) { return a < m.start; });
  if (it == modules_.begin()) return std::nullopt;
  --it;
  if (addr >= it->end) return std::nullopt;
  return static_cast<size_t>(it - modules_.begin());
}

std::optional<std::string> Symbolizer::function_name(uintptr_t addr) {
  std::lock_guard lock(mu_);
  Dwfl_Module* mod = dwfl_addrmodule(dwfl_, addr);
  if (mod == nullptr) return std::nullopt;
  GElf_Off offset = 0;
  GElf_Sym sym;
  const char* name = dwfl_module_addrinfo(mod, addr, &offset, &sym, nullptr, nullptr, nullptr);
  if (name == nullptr) return std::nullopt;
  return demangle(name);
}

namespace {

void collect_functions(Dwarf_Die* parent, std::vector<Symbolizer::FunctionRange>& out);

}  // namespace

std::vector<SymbolFrame> Symbolizer::frames(uintptr_t addr) {
  std::lock_guard lock(mu_);
  std::vector<SymbolFrame> out;
  Dwfl_Module* mod = dwfl_addrmodule(dwfl_, addr);
  if (mod == nullptr) return out;
  GElf_Off offset = 0;
  GElf_Sym sym;
  const char* symbol = dwfl_module_addrinfo(mod, addr, &offset, &sym, nullptr, nullptr, nullptr);

  // The line of the innermost function comes from the line table; each
  // inlined call site gives the line in the function around it.
  std::string file;
  int64_t line = 0;
  if (Dwfl_Line* l = dwfl_module_getsrc(mod, addr); l != nullptr) {
    int lineno = 0;
    const char* f = dwfl_lineinfo(l, nullptr, &lineno, nullptr, nullptr, nullptr);
    if (f != nullptr) file = f;
    line = lineno;
  }

  Dwarf_Addr bias = 0;
  Dwarf_Die* cudie = dwfl_module_addrdie(mod, addr, &bias);
  Dwarf* dbg = cudie != nullptr ? dwfl_module_getdwarf(mod, &bias) : nullptr;
  std::vector<Dwarf_Die> chain;  // the function, then inlined calls inward
  if (dbg != nullptr) {
    // DWARF addresses are those of the file, not of the process: with a bias of 0x5000, address
    // 0x5123 is looked up as 0x123.
    const Dwarf_Addr a = addr - bias;
    const auto& fns = functions_of_unit(mod, cudie);
    auto it = std::upper_bound(fns.begin(), fns.end(), a,
                               [](Dwarf_Addr x, const FunctionRange& f) { return x < f.low; });
    // Ranges of one unit rarely overlap; look back a few for a containing one.
    for (int back = 0; back < 8 && it != fns.begin(); ++back) {
      // The nearest start is tried first. For ranges [0x100, 0x200) and [0x140, 0x150), address
      // 0x180 misses the second and is found in the first on the next step back.
      --it;
      if (a >= it->low && a < it->high) {
        Dwarf_Die fn;
        if (dwarf_offdie(dbg, it->die_offset, &fn) != nullptr) chain.push_back(fn);
        break;
      }
    }
    // Down through lexical blocks and inlined calls that hold the address.
    while (!chain.empty()) {
      Dwarf_Die cur = chain.back();
      Dwarf_Die child;
      bool descended = false;
      // Siblings still to visit after a block that was entered; without them, inlined calls
      // following that block would be missed.
      std::vector<Dwarf_Die> stack;
      if (dwarf_child(&cur, &child) == 0) stack.push_back(child);
      while (!stack.empty() && !descended) {
        Dwarf_Die d = stack.back();
        stack.pop_back();
        for (;;) {
          int tag = dwarf_tag(&d);
          if (tag == DW_TAG_inlined_subroutine && dwarf_haspc(&d, a) > 0) {
            // Only one inlined call is taken per round; the outer loop then searches inside it for
            // a deeper one.
            chain.push_back(d);
            descended = true;
            break;
          }
          if (tag == DW_TAG_lexical_block || tag == DW_TAG_try_block || tag == DW_TAG_catch_block) {
            // Blocks without their own range may still hold inlined calls.
            if (dwarf_haspc(&d, a) > 0 || (!dwarf_hasattr(&d, DW_AT_low_pc) && !dwarf_hasattr(&d, DW_AT_ranges))) {
              Dwarf_Die inner;
              if (dwarf_child(&d, &inner) == 0) {
                Dwarf_Die next;
                if (dwarf_siblingof(&d, &next) == 0) stack.push_back(next);
                d = inner;
                continue;
              }
            }
          }
          Dwarf_Die next;
          if (dwarf_siblingof(&d, &next) != 0) break;
          d = next;
        }
      }
      if (!descended) break;
    }
  }

  // Without a matching function DIE, the symbol table still supplies one frame, with whatever the
  // line table gave.
  if (chain.empty()) {
    if (symbol != nullptr) out.push_back(SymbolFrame{demangle(symbol), file, line});
    return out;
  }
  for (size_t i = chain.size(); i-- > 0;) {
    Dwarf_Die* d = &chain[i];
    if (i == 0) {
      // The real function: the symbol table's name is the full one.
      const char* name = die_function_name(d);
      out.push_back(SymbolFrame{demangle(symbol != nullptr ? symbol : name), file, line});
      break;
    }
    const char* name = die_function_name(d);
    out.push_back(SymbolFrame{demangle(name != nullptr ? name : "??"), file, line});
    Dwarf_Attribute attr;
    Dwarf_Word v = 0;
    // Reset first, so that a missing call-site attribute leaves the outer frame's place unknown
    // instead of repeating the inner one's.
    file.clear();
    line = 0;
    if (dwarf_formudata(dwarf_attr(d, DW_AT_call_file, &attr), &v) == 0) file = cu_file(cudie, v);
    if (dwarf_formudata(dwarf_attr(d, DW_AT_call_line, &attr), &v) == 0) line = static_cast<int64_t>(v);
  }
  return out;
}

namespace {

// A function split into several pieces gets one entry per piece, all with the same DIE offset. A
// declaration has no range and adds nothing.
void add_ranges(Dwarf_Die* die, std::vector<Symbolizer::FunctionRange>& out) {
  Dwarf_Addr base = 0, low = 0, high = 0;
  ptrdiff_t off = 0;
  while ((off = dwarf_ranges(die, off, &base, &low, &high)) > 0) {
    if (high > low) out.push_back(Symbolizer::FunctionRange{low, high, dwarf_dieoffset(die)});
  }
}

// Every function definition with code below `parent`, through namespaces and
// classes; not into functions (their inlined calls are found per query).
void collect_functions(Dwarf_Die* parent, std::vector<Symbolizer::FunctionRange>& out) {
  Dwarf_Die d;
  if (dwarf_child(parent, &d) != 0) return;
  do {
    int tag = dwarf_tag(&d);
    if (tag == DW_TAG_subprogram) {
      add_ranges(&d, out);
    } else if (tag == DW_TAG_namespace || tag == DW_TAG_class_type || tag == DW_TAG_structure_type ||
               tag == DW_TAG_union_type || tag == DW_TAG_module) {
      collect_functions(&d, out);
    }
  } while (dwarf_siblingof(&d, &d) == 0);
}

}  // namespace

// Built on the first query for a unit and kept, even when empty. The caller must hold mu_, which
// guards units_ too. The returned reference survives later insertions because std::map does not
// move its elements.
const std::vector<Symbolizer::FunctionRange>& Symbolizer::functions_of_unit(Dwfl_Module* mod, void* cu) {
  auto* cudie = static_cast<Dwarf_Die*>(cu);
  auto key = std::make_pair(mod, static_cast<uint64_t>(dwarf_dieoffset(cudie)));
  auto [it, added] = units_.try_emplace(key);
  if (added) {
    collect_functions(cudie, it->second);
    std::sort(it->second.begin(), it->second.end(),
              [](const FunctionRange& a, const FunctionRange& b) { return a.low < b.low; });
  }
  return it->second;
}

}  // namespace vorn::status_server::profile
