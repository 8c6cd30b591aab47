vorn_bench(dwirl_bench SOURCES dwirl_bench.cc DEPS dwirl)
