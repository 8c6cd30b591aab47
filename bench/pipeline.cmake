# The whole pipeline (local stack, real worker process) beside the raw
# engine on index_bench's corpus; see pipeline_bench.cc for its arguments.
vorn_bench(pipeline_bench
  SOURCES pipeline_bench.cc fast_s3.cc s3_listing.cc
  DEPS vorn_local_stack_lib vorn_test_e2e_fault vorn_test_ports vorn_test_s3 vorn_test_temp_dir vorn_shard_schema vorn_shard_fulmex_doc fulmex_index_writer log_wrappers fmt::fmt)
target_include_directories(pipeline_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(pipeline_bench PRIVATE WORKER_BIN="$<TARGET_FILE:worker_node_server>")
add_dependencies(pipeline_bench worker_node_server)
# The engine reference runs in this process: it gets the worker's allocator,
# so the two figures differ by the pipeline alone.
if(NOT VORN_SANITIZE AND TARGET PkgConfig::JEMALLOC)
  target_link_libraries(pipeline_bench PRIVATE PkgConfig::JEMALLOC)
endif()

# The bench S3 peer alone, for a curl measurement of its own rate.
vorn_bench(fast_s3_serve
  SOURCES fast_s3_serve.cc fast_s3.cc s3_listing.cc
  DEPS vorn_test_s3 log_wrappers fmt::fmt)
target_include_directories(fast_s3_serve PRIVATE ${PROJECT_SOURCE_DIR})
