// How the worker's allocator gives freed memory back: jemalloc reads this
// text when it starts, before main, and the environment's MALLOC_CONF after
// it, option by option, so an operator can still change any of them there
// (docs/operating.md, "The allocator").
//
// jemalloc's own defaults keep freed pages for about 10 s and only purge an
// arena when it is used again, over 4 arenas per core. The node frees at a
// high rate (change-log objects, documents, whole index writers with their
// threads at every cut), so most of its resident memory was pages freed long
// ago, spread over arenas that no thread touched any more: twice the bytes
// in use with small rows, and more with rows of MiB.
//   narenas:4                 few arenas: the pages freed by one thread are
//                             the pages the next one takes;
//   max_background_threads:1  one thread gives back what an arena has not
//                             reused, whether it is still used or not
//                             (started from main, below);
//   dirty_decay_ms:250        within about a quarter of a second;
//   muzzy_decay_ms:0          and at once to the kernel. A page past its
//                             dirty decay is otherwise only marked free
//                             (MADV_FREE) and stays resident until the
//                             machine runs short. 0 is what this jemalloc
//                             (5.3) does by default, but its manual gives
//                             10 s: the setting keeps that off the build.
// Giving pages back at once (dirty_decay_ms:0) kept the least, but four
// times the page faults cost more CPU (docs/benchmarks.md, "The allocator's
// settings"): every freed buffer faulted in anew.
#include "allocator_conf.h"

#include "quaro_alloc/conf_sources.h"
#include "quaro_alloc/mallctl.h"

extern "C" {
// NOLINTNEXTLINE: the name and type are jemalloc's.
const char* malloc_conf = "narenas:4,max_background_threads:1,dirty_decay_ms:250,muzzy_decay_ms:0";
}

namespace vorn::worker_node_server {

// jemalloc's manual warns that `background_thread:true` in its start-up
// options can crash or deadlock its initialization (it creates a thread
// while it is itself being set up), and gives the run-time switch as the
// reliable way: so it is turned on here, once the allocator is up. Unless a
// start-up option set it: then jemalloc has done what that says, and an
// operator's `false` (in /etc/malloc.conf as well as in MALLOC_CONF) stands.
bool start_allocator_purging() {
  auto mallctl = quaro_alloc::linked_mallctl();
  if (mallctl == nullptr) return true;
  bool on = false;
  if (quaro_alloc::mallctl_read(mallctl, "opt.background_thread", on) == 0 && on) return true;
  if (quaro_alloc::bool_conf_setting(quaro_alloc::read_conf_sources(mallctl), "background_thread") == false) {
    return true;
  }
  on = true;
  return mallctl("background_thread", nullptr, nullptr, &on, sizeof on) == 0;
}

}  // namespace vorn::worker_node_server
