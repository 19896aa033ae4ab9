# The page: its embedded files, and the browser tests that drive the page in Debian's Chromium.
tw_add_test(ui_assets_test SOURCES page/assets_test.cpp LIBS tw_ui_assets)
target_compile_definitions(ui_assets_test PRIVATE "TW_CLIENT_UI_DIR=\"${PROJECT_SOURCE_DIR}/client-ui\"")

# Browser tests: node's test runner with playwright-core (installed by scripts/install-deps.sh
# through npm ci) driving /usr/bin/chromium headless. Each file launches one browser; two cores
# each keeps a 2-core machine from running two browsers beside each other.
find_program(NODE_EXECUTABLE node REQUIRED)
file(GLOB page_browser_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/page/*.test.mjs)
foreach(test_file ${page_browser_tests})
  get_filename_component(test_name ${test_file} NAME_WE)
  add_test(NAME page_${test_name} COMMAND ${NODE_EXECUTABLE} --test ${test_file}
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(page_${test_name} PROPERTIES
    TIMEOUT 240
    PROCESSORS 2
    LABELS page)
endforeach()

# The committed Burmese font and its licence are the pinned npm package's files, whose size and
# digest the script checks.
add_test(NAME page_font_from_package COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/make-font.sh
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(page_font_from_package PROPERTIES LABELS page)
