# One shard's pipeline through s3rver beside feeding FragWriters directly;
# eight shards at once; a shard whose meta service hangs (threads, RSS); a
# shard whose store refuses uploads for a while (RSS); four shards beside one
# large upload (time to registration).
vorn_bench(shard_writer_bench SOURCES shard_writer_bench.cc outage_store.cc s3_listing.cc
  DEPS vorn_shard_writer vorn_shard_fake_frag_id vorn_fake_meta_service vorn_grpc_client
       vorn_test_s3 vorn_test_runtime vorn_test_temp_dir vorn_test_log_capture vorn_codec log_wrappers fmt::fmt)
target_compile_options(shard_writer_bench PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete -Wno-maybe-uninitialized>)
