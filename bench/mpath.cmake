# Multipath transport: crypto cost, loopback round trip and session throughput.
tw_add_bench(mpath_bench SOURCES mpath_bench.cpp LIBS tw_mpath tw_relay_stand_in OpenSSL::Crypto)
