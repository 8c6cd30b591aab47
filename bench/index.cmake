# Indexing throughput of the index writer: a plain program over a file of
# "id<TAB>text" lines (see index_bench.cc for its arguments).
# Linked with jemalloc as the worker node is: documents are built on the
# feeding thread and freed on the indexing workers, which the C library's
# allocator serialises on one arena lock, so without it the figure would
# measure an allocator the worker does not run.
vorn_bench(index_bench SOURCES index_bench.cc DEPS fulmex_index_writer)
if(NOT VORN_SANITIZE AND TARGET PkgConfig::JEMALLOC)
  target_link_libraries(index_bench PRIVATE PkgConfig::JEMALLOC)
endif()
