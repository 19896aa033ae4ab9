# Multipath transport: crypto cost, and the client held against the floor program (throughput,
# allocations, system calls, round trips) through the relay stand-in on loopback.
tw_add_bench(mpath_bench SOURCES mpath_bench.cpp bench_threads.cpp mpath_floor.cpp mpath_load.cpp
  LIBS tw_mpath tw_relay_stand_in OpenSSL::Crypto)
