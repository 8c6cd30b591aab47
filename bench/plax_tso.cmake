# The bare timestamp oracle against the fake placement service on loopback.
vorn_bench(plax_tso_bench
  SOURCES plax_tso_bench.cc
  DEPS plax_client vorn_fake_plax dwirl)
