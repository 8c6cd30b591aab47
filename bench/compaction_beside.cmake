# One shard's pipeline beside a burst of real compactions on the node's
# blocking pool (bench/compaction_beside_bench.cc).
if(TARGET vorn_worker_compaction_task)
  vorn_bench(compaction_beside_bench
    SOURCES compaction_beside_bench.cc fast_s3.cc s3_listing.cc
    DEPS vorn_worker_service vorn_worker_compaction_task vorn_shard_writer vorn_shard_frag_writer vorn_shard_schema
         vorn_shard_s3 vorn_shard_fake_frag_id vorn_fake_meta_service vorn_grpc_client vorn_test_s3 vorn_test_runtime
         vorn_test_temp_dir vorn_test_log_capture vorn_codec log_wrappers fmt::fmt)
  target_include_directories(compaction_beside_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(compaction_beside_bench PRIVATE
    $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete -Wno-maybe-uninitialized>)
endif()
