# Indexing throughput of the index writer: a plain program over a file of
# "id<TAB>text" lines (see index_bench.cc for its arguments).
vorn_bench(index_bench SOURCES index_bench.cc DEPS fulmex_index_writer)
