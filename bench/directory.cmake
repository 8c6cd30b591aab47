vorn_bench(directory_bench SOURCES directory_bench.cc DEPS fulmex_directory ZLIB::ZLIB)
