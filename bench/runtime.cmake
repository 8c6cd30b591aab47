vorn_bench(runtime_bench SOURCES runtime_bench.cc DEPS vorn_codec quaro_util)
