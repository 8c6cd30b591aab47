# Caller-side throughput of one index writer shared by several client threads
# (adds and deletes by term), each iteration ending with a commit.
vorn_bench(writer_concurrency_bench SOURCES writer_concurrency_bench.cc DEPS fulmex_index_writer vorn_test_temp_dir)
