/*
 * Names the calling thread through thread_runtime, with the cut rule fixed to kPlainBytes.
 */
#include "fulmex/common/thread_name.h"

#include "thread_runtime/os_thread_name.h"

namespace fulmex::common {

void set_os_thread_name(std::string_view name) {
  thread_runtime::set_os_thread_name(name, thread_runtime::OsNameCut::kPlainBytes);
}

}  // namespace fulmex::common
