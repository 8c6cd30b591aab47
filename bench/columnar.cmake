# Benchmarks of the bit packer (range filter, packing, unpacking) and of the
# columnar value codecs (codec choice and writing, reading, compact space).
vorn_bench(bitpacker_bench SOURCES bitpacker_bench.cc DEPS fulmex_bitpacker)
vorn_bench(columnar_bench SOURCES columnar_bench.cc DEPS fulmex_columnar)
