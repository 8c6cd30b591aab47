# The placement client's streams against the fake service on loopback:
# queuing one region heartbeat, and a queued burst flushed to the service.
# Linked with jemalloc as the worker node is: the queue's bursts are mostly
# allocation.
vorn_bench(plax_streams_bench
  SOURCES plax_streams_bench.cc
  DEPS plax_client vorn_fake_plax dwirl security)
if(NOT VORN_SANITIZE AND TARGET PkgConfig::JEMALLOC)
  target_link_libraries(plax_streams_bench PRIVATE PkgConfig::JEMALLOC)
endif()
