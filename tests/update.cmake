# Sign-in, the stored credential, the signed manifest, the installer and the service stand-in.
tw_add_test(update_test SOURCES
  update_manifest_test.cpp update_check_test.cpp update_installer_test.cpp
  credentials_test.cpp credentials_login_test.cpp service_test.cpp test_server_test.cpp
  LIBS tarnwick_core tw_service tw_frame)

# The test server in a process that runs out of descriptors on purpose. It is built without the
# sanitizers' vptr check, which takes a descriptor of its own for every check and so fails in
# such a process whatever the code does.
add_executable(test_server_probe test_server_probe.cpp ${PROJECT_SOURCE_DIR}/tools/common/http_test_server.cpp
               ${PROJECT_SOURCE_DIR}/tools/service/pki.cpp)
target_include_directories(test_server_probe PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(test_server_probe PRIVATE tw_platform Boost::headers Threads::Threads OpenSSL::SSL)
if(TW_SANITIZE)
  target_compile_options(test_server_probe PRIVATE -fno-sanitize=vptr)
endif()
target_compile_definitions(update_test PRIVATE "TW_TEST_SERVER_PROBE=\"$<TARGET_FILE:test_server_probe>\"")
add_dependencies(update_test test_server_probe)

# Against a real gnome-keyring on a private session bus.
pkg_check_modules(TW_LIBSECRET_TEST REQUIRED IMPORTED_TARGET libsecret-1)
add_executable(credentials_keyring_test credentials_keyring_test.cpp)
target_link_libraries(credentials_keyring_test PRIVATE tw_test_support tarnwick_core PkgConfig::TW_LIBSECRET_TEST)
add_test(NAME credentials_keyring
         COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/credentials_keyring.sh $<TARGET_FILE:credentials_keyring_test>)
set_tests_properties(credentials_keyring PROPERTIES
  ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0;UBSAN_OPTIONS=print_stacktrace=1" TIMEOUT 120)
