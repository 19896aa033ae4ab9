# Game icons: the process list, the PE icon reader, the scan and the page's "apps" message.
add_executable(apps_sleeper apps_sleeper.cpp)
tw_add_test(apps_test SOURCES
  apps_pe_test.cpp
  apps_scan_test.cpp
  apps_page_test.cpp
  LIBS tarnwick_core tw_procscan)
target_compile_definitions(apps_test PRIVATE APPS_SLEEPER="$<TARGET_FILE:apps_sleeper>")
add_dependencies(apps_test apps_sleeper)
