// The worker's allocator settings (allocator_conf.cc): the compiled ones,
// read by jemalloc before main, and the purging thread, started from main.
#pragma once

namespace vorn::worker_node_server {

// Starts jemalloc's purging thread unless MALLOC_CONF names
// `background_thread` (then jemalloc has done what it says). Call first
// thing in main, before any other thread exists. Does nothing in a build
// without jemalloc. False if jemalloc refused to start it.
bool start_allocator_purging();

}  // namespace vorn::worker_node_server
