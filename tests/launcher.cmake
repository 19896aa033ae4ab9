# The launcher's state and page protocol, the profile digest, the run configuration, the relay
# table and the Clash API client.
tw_add_test(launcher_test SOURCES
  launcher_settings_test.cpp
  LIBS tarnwick_core)
