vorn_bench(schema_bench SOURCES schema_bench.cc DEPS fulmex_document fulmex_schema)
