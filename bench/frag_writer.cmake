vorn_bench(frag_writer_bench SOURCES frag_writer_bench.cc
  DEPS vorn_shard_frag_writer vorn_shard_fulmex_doc vorn_shard_schema vorn_shard_metrics)
target_compile_options(frag_writer_bench PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
