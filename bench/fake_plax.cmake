# The fake placement service's Tso stream: round trip with one request in
# flight and throughput with eight, so that client benchmarks measure the
# client, not the fake.
vorn_bench(fake_plax_bench
  SOURCES fake_plax_bench.cc
  DEPS vorn_fake_plax vorn_fake_plax_raw_client)
