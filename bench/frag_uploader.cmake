# Fragment upload throughput to s3rver through the uploader, beside curl -T
# of the same files to the same server.
vorn_bench(frag_uploader_bench SOURCES frag_uploader_bench.cc
  DEPS vorn_shard_frag_uploader vorn_shard_schema vorn_fake_meta_service vorn_grpc_client vorn_test_s3
       vorn_test_runtime vorn_test_temp_dir vorn_test_log_capture fmt::fmt)
target_compile_options(frag_uploader_bench PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
