# The launcher's state and page protocol, the profile digest, the run configuration, the relay
# table and the Clash API client.
tw_add_test(launcher_test SOURCES
  launcher_settings_test.cpp
  launcher_commands_test.cpp
  launcher_outside_json_test.cpp
  launcher_bridge_test.cpp
  state_test.cpp
  LIBS tarnwick_core)
tw_add_test(runtime_test SOURCES
  runtime_digest_test.cpp
  runtime_run_config_test.cpp
  runtime_relay_table_test.cpp
  LIBS tarnwick_core OpenSSL::Crypto)
tw_add_test(channel_test SOURCES
  channel_clash_test.cpp
  LIBS tarnwick_core)
