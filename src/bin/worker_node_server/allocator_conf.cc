// How the worker's allocator gives freed memory back: jemalloc reads this
// text when it starts, before main, and the environment's MALLOC_CONF after
// it, option by option, so an operator can still change any of them there
// (docs/operating.md, "Memory").
//
// jemalloc's own defaults keep freed pages for about 10 s and only purge an
// arena when it is used again, over 4 arenas per core. The node frees at a
// high rate (change-log objects, documents, whole index writers with their
// threads at every cut), so most of its resident memory was pages freed long
// ago, spread over arenas that no thread touched any more: twice the bytes
// in use with small rows, and more with rows of MiB.
//   narenas:4                 few arenas: the pages freed by one thread are
//                             the pages the next one takes;
//   background_thread:true    one thread gives back what an arena has not
//   max_background_threads:1  reused, whether it is still used or not;
//   dirty_decay_ms:250        within about a quarter of a second.
// Giving pages back at once (dirty_decay_ms:0) kept the least, but four
// times the page faults took a fifth more CPU on small rows and almost
// twice as much with four shards: every freed buffer faulted in anew. More
// arenas, each purged on time, faulted more too (60: 2.7 times as often).
extern "C" {
// NOLINTNEXTLINE: the name and type are jemalloc's.
const char* malloc_conf = "narenas:4,background_thread:true,max_background_threads:1,dirty_decay_ms:250";
}
