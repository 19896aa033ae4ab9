# The SOCKS front's owner checks under another local user's attack (run as root).
tw_add_bench(front_bench SOURCES front_bench.cpp bench_threads.cpp LIBS tw_mpath tw_relay_stand_in)
