vorn_bench(import_bench
  SOURCES import_bench.cc
  DEPS vorn_import vorn_test_import_file)
target_compile_options(import_bench PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
