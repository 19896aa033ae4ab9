# The page: its embedded files, and the browser tests that drive the page in Debian's Chromium.
tw_add_test(ui_assets_test SOURCES page/assets_test.cpp LIBS tw_ui_assets)
target_compile_definitions(ui_assets_test PRIVATE "TW_CLIENT_UI_DIR=\"${PROJECT_SOURCE_DIR}/client-ui\"")
