vorn_bench(postings_bench SOURCES postings_bench.cc DEPS fulmex_postings)
