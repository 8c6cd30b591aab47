# S3 transfers of 256 MiB against an in-process server, beside curl.
vorn_bench(s3_bench SOURCES s3_bench.cc DEPS vorn_common vorn_test_s3 vorn_test_runtime fmt::fmt)
target_compile_options(s3_bench PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
