vorn_bench(query_bench SOURCES query_bench.cc DEPS fulmex_query)
