// The worker's allocator settings (allocator_conf.cc): the compiled ones,
// read by jemalloc before main, and the purging thread, started from main.
#pragma once

namespace vorn::worker_node_server {

// Starts jemalloc's purging thread unless it runs already or one of
// jemalloc's start-up sources (MALLOC_CONF, /etc/malloc.conf, the binary's
// settings) turned it off. Call first thing in main, before any other thread
// exists. Does nothing in a build without jemalloc. False if jemalloc
// refused to start it.
bool start_allocator_purging();

}  // namespace vorn::worker_node_server
