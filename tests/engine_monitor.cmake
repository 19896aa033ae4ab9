# The session monitor, the multipath selector sync, the game latency probes, the client report
# and the ICMP echo.
tw_add_test(engine_monitor_test SOURCES
  engine_monitor_icmp_test.cpp
  gameping_test.cpp
  report_test.cpp
  engine_monitor_sync_test.cpp
  engine_monitor_test.cpp
  engine_monitor_stand_in_test.cpp
  LIBS tarnwick_core tw_net tw_singbox_stand_in)
