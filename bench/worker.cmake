# The worker node service: the heartbeat report of a large node and one
# shard registration (bench/worker_heartbeat_bench.cc).
if(TARGET vorn_worker_service)
  vorn_bench(worker_heartbeat_bench
    SOURCES worker_heartbeat_bench.cc
    DEPS vorn_worker_service vorn_fake_meta_service vorn_shard_fake_frag_id vorn_test_runtime)
  target_compile_options(worker_heartbeat_bench PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
endif()
