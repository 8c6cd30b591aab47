# Tokenizers and analyzers; the arena hash map against absl::flat_hash_map.
vorn_bench(tokenizer_bench SOURCES tokenizer_bench.cc DEPS fulmex_tokenizer)
vorn_bench(stacker_bench SOURCES stacker_bench.cc DEPS fulmex_stacker absl::flat_hash_map absl::hash)
