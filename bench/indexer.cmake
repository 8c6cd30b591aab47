# Benchmarks of the segment bookkeeping: merge proposals over many segments
# and the add-segment round trip through the updater thread.
vorn_bench(indexer_bench SOURCES indexer_bench.cc DEPS fulmex_indexer vorn_test_temp_dir)
