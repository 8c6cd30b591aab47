# Timestamps against the fake placement service on loopback: the bare
# oracle and get_tso through the whole client from Asio coroutines.
vorn_bench(plax_tso_bench
  SOURCES plax_tso_bench.cc
  DEPS plax_client vorn_fake_plax dwirl security)
