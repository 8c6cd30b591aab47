vorn_bench(async_bench SOURCES async_bench.cc DEPS vorn_async)
