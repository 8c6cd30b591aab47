vorn_bench(plax_codec_bench SOURCES plax_codec_bench.cc DEPS proto_wire plax_proto plax_proto_ops fmt::fmt)
