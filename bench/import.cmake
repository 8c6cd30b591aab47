vorn_bench(import_bench
  SOURCES import_bench.cc
  DEPS vorn_import vorn_test_import_file)
target_compile_options(import_bench PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)

# One import end to end against s3rver and the fake meta service, beside a
# curl GET of the same file; the CPU share of decoding in the whole write.
vorn_bench(import_e2e_bench
  SOURCES import_e2e_bench.cc
  DEPS vorn_import vorn_test_import_file vorn_shard_fake_frag_id vorn_shard_s3 vorn_fake_meta_service vorn_grpc_client
       vorn_test_s3 vorn_test_runtime vorn_test_temp_dir fmt::fmt)
target_compile_options(import_e2e_bench PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
