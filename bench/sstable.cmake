vorn_bench(sstable_bench SOURCES sstable_bench.cc DEPS fulmex_sstable PkgConfig::ZSTD)
