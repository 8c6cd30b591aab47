vorn_bench(compaction_bench SOURCES compaction_bench.cc DEPS vorn_shard_compactor vorn_shard_utils)
vorn_bench(compaction_e2e_bench
  SOURCES compaction_e2e_bench.cc
  DEPS vorn_shard_compactor vorn_shard_frag_writer vorn_shard_schema vorn_shard_s3 vorn_test_s3 vorn_test_runtime
       vorn_test_temp_dir)
target_compile_options(compaction_e2e_bench PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
