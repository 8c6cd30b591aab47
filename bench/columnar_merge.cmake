# Benchmarks of the column merge: numerical columns stacked and shuffled,
# and a dictionary column stacked, over 1M rows in four segments.
vorn_bench(columnar_merge_bench SOURCES columnar_merge_bench.cc DEPS fulmex_columnar_merge)
