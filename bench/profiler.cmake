# The CPU profiler on fixed workloads: sampling overhead, signal handler cost,
# report with symbols, flame graph.
vorn_bench(profiler_bench
  SOURCES profiler_bench.cc
  DEPS vorn_status_profile vorn_system_mod)
