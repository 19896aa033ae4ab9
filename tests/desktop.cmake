# Start-up, setup and folders, the tray, and the desktop frame.
tw_add_test(desktop_test SOURCES
  desktop_entry_test.cpp
  desktop_opener_test.cpp
  tray_test.cpp
  setup_test.cpp
  LIBS tarnwick_core)

# One instance per user, between two real processes.
add_executable(single_instance_probe desktop/single_instance_probe.cpp)
target_link_libraries(single_instance_probe PRIVATE tw_single_instance)
tw_add_test(desktop_single_instance_test SOURCES desktop_single_instance_test.cpp LIBS tw_single_instance)
target_compile_definitions(desktop_single_instance_test PRIVATE
  "TW_SINGLE_INSTANCE_PROBE=\"$<TARGET_FILE:single_instance_probe>\"")
add_dependencies(desktop_single_instance_test single_instance_probe)

# The real window, page and tray under Xvfb and a private D-Bus session. One scenario in one
# process: GTK is set up once per process.
add_executable(desktop_window_test desktop_window_test.cpp)
target_link_libraries(desktop_window_test PRIVATE tw_test_support tarnwick_core tw_frame_gtk tw_frame_gtk_probe tw_ui_assets)
tw_use_pch(desktop_window_test)
add_test(NAME desktop_window
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/desktop/xvfb_run.sh $<TARGET_FILE:desktop_window_test>)
set_tests_properties(desktop_window PROPERTIES
  TIMEOUT 240
  PROCESSORS 2
  ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/desktop/lsan.supp;UBSAN_OPTIONS=print_stacktrace=1")

# The program as a user starts it: one instance, the frame's failure text, a broken settings
# file. Run under the same Xvfb wrapper; every service address is a closed loopback port.
add_executable(desktop_program_test desktop_program_test.cpp)
target_link_libraries(desktop_program_test PRIVATE tw_test_support)
target_compile_definitions(desktop_program_test PRIVATE "TW_PROGRAM=\"$<TARGET_FILE:tarnwick>\"")
add_dependencies(desktop_program_test tarnwick)
add_test(NAME desktop_program
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/desktop/xvfb_run.sh $<TARGET_FILE:desktop_program_test>)
set_tests_properties(desktop_program PROPERTIES
  TIMEOUT 240
  PROCESSORS 2
  ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/desktop/lsan.supp;UBSAN_OPTIONS=print_stacktrace=1")

# The desktop frame's way to the main thread, on a GLib main context of the test's own.
pkg_check_modules(TW_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
tw_add_test(desktop_dispatch_test SOURCES desktop_dispatch_test.cpp LIBS tw_frame_gtk PkgConfig::TW_GLIB)
