# Benchmarks of the column index: optional-index point queries and select
# passes, writing an optional index, and serializing a stacked merge.
vorn_bench(column_index_bench SOURCES column_index_bench.cc DEPS fulmex_column_index)
