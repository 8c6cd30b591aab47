vorn_bench(reader_bench SOURCES reader_bench.cc DEPS fulmex_reader fulmex_postings_segment vorn_test_temp_dir GTest::gtest)
