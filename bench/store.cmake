vorn_bench(store_bench SOURCES store_bench.cc DEPS fulmex_store PkgConfig::LZ4)
