# CDC records: parse, validation, range check and boxing of change-log lines,
# beside a bare parse of the same lines by the same JSON reader.
vorn_bench(cdc_bench SOURCES cdc_bench.cc DEPS vorn_shard_cdc vorn_json vorn_codec fmt::fmt)
target_compile_options(cdc_bench PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)

# The reader's decode jobs on the pipeline bench's row shape: parse,
# validation, range check and document build, beside the parse alone.
vorn_bench(cdc_decode_bench
  SOURCES cdc_decode_bench.cc
  DEPS vorn_shard_cdc vorn_local_stack_lib vorn_shard_schema vorn_shard_fulmex_doc fmt::fmt)
target_include_directories(cdc_decode_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(cdc_decode_bench PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
# The worker's allocator, so the figures are the worker's.
if(NOT VORN_SANITIZE AND TARGET PkgConfig::JEMALLOC)
  target_link_libraries(cdc_decode_bench PRIVATE PkgConfig::JEMALLOC)
endif()
