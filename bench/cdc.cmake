# CDC records: parse, validation, range check and boxing of change-log lines,
# beside a bare parse of the same lines by the same JSON reader.
vorn_bench(cdc_bench SOURCES cdc_bench.cc DEPS vorn_shard_cdc vorn_json vorn_codec fmt::fmt)
target_compile_options(cdc_bench PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
