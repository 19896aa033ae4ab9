# The boost start and stop, the sing-box child and launcher log, child processes and the
# firewall rule, the sing-box stand-in. The tests run the stand-in program itself.
add_executable(engine_start_spawn_helper engine_start_spawn_helper.cpp)
target_link_libraries(engine_start_spawn_helper PRIVATE tw_process)

set(tw_engine_start_programs
  TW_SINGBOX_STAND_IN="$<TARGET_FILE:tw_singbox>"
  TW_SPAWN_HELPER="$<TARGET_FILE:engine_start_spawn_helper>")

tw_add_test(engine_start_test SOURCES
  engine_start_test.cpp
  engine_start_session_test.cpp
  engine_start_process_test.cpp
  engine_start_firewall_test.cpp
  engine_start_controller_test.cpp
  LIBS tarnwick_core tw_process tw_relay_stand_in)
tw_add_test(singbox_test SOURCES
  singbox_test.cpp
  singbox_stand_in_test.cpp
  LIBS tarnwick_core tw_process tw_singbox_stand_in)
foreach(t engine_start_test singbox_test)
  target_compile_definitions(${t} PRIVATE ${tw_engine_start_programs})
  add_dependencies(${t} tw_singbox engine_start_spawn_helper)
endforeach()
