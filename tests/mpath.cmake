# The multipath transport: its pure protocol, the client's timing and SOCKS bytes, and the
# client against the relay stand-in on loopback.
tw_add_test(mpath_proto_test SOURCES mpath_proto_test.cpp mpath_replay_test.cpp
  LIBS tw_mpath_proto OpenSSL::Crypto)
tw_add_test(mpath_client_test SOURCES mpath_tick_test.cpp mpath_socks_wire_test.cpp mpath_socket_owner_test.cpp
  mpath_datagram_batch_test.cpp mpath_socket_buffers_test.cpp
  LIBS tw_mpath)
tw_add_test(mpath_session_test SOURCES mpath_session_test.cpp
  LIBS tw_mpath tw_relay_stand_in)
tw_add_test(mpath_client_e2e_test SOURCES mpath_client_e2e_test.cpp
  LIBS tw_mpath tw_relay_stand_in)
# The relay stand-in as a program: replays, hello floods, a restart with its key file.
tw_add_test(relay_stand_in_test SOURCES relay_stand_in_test.cpp
  LIBS tw_mpath tw_relay_stand_in)
target_compile_definitions(relay_stand_in_test PRIVATE "TW_RELAY_PROGRAM=\"$<TARGET_FILE:tarnwick-relay>\"")
add_dependencies(relay_stand_in_test tarnwick-relay)
