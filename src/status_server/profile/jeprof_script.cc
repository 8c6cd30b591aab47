#include "status_server/profile/jeprof_script.h"

#ifndef VORN_JEPROF_PATH
#error "VORN_JEPROF_PATH names the installed jeprof script"
#endif

// The assembler copies the file's bytes verbatim; the build records the file
// as a dependency of this object, so a changed script rebuilds it.
asm(".section .rodata.vorn_jeprof,\"a\",@progbits\n"
    ".global vorn_jeprof_script_begin\n"
    ".hidden vorn_jeprof_script_begin\n"
    ".global vorn_jeprof_script_end\n"
    ".hidden vorn_jeprof_script_end\n"
    "vorn_jeprof_script_begin:\n"
    ".incbin \"" VORN_JEPROF_PATH "\"\n"
    "vorn_jeprof_script_end:\n"
    ".byte 0\n"
    ".previous\n");

extern "C" const char vorn_jeprof_script_begin[];
extern "C" const char vorn_jeprof_script_end[];

namespace vorn::status_server::profile {

std::string_view jeprof_script() {
  return std::string_view(vorn_jeprof_script_begin,
                          static_cast<size_t>(vorn_jeprof_script_end - vorn_jeprof_script_begin));
}

}  // namespace vorn::status_server::profile
