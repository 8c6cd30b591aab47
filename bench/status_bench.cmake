vorn_bench(status_bench SOURCES status_bench.cc
  DEPS vorn_status_server vorn_status_profile vorn_prometheus vorn_system_mod fmt::fmt)
