// Constants of the multipath client, in one place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace mpath::client {

using namespace std::chrono_literals;

// UDP port of every relay's multipath endpoint.
inline constexpr std::uint16_t RELAY_UDP_PORT = 30000;

// Sessions and paths.
inline constexpr std::size_t PATHS_PER_RELAY = 3;
inline constexpr auto SESSION_TICK = 250ms;           // session_task period
inline constexpr auto HELLO_RETRY = 400ms;            // least time between hellos while handshaking
inline constexpr auto PING_INTERVAL = 1s;             // least time between Pings on one path
inline constexpr auto PATH_DEAD_AFTER = 3s;           // a path this old and this long silent is dead
inline constexpr auto SESSION_SILENCE_RESET = 8s;     // an established session this long silent restarts
inline constexpr auto REFUSE_BACKOFF = 30s;           // wait after a Refuse before a new session
inline constexpr auto ALIVE_WINDOW = 4s;              // relay_alive: age limit of the last reception

// Receive and send.
inline constexpr std::size_t RECEIVE_BUFFER = 65536;  // one per path receive task
inline constexpr std::size_t PENDING_LIMIT = 64;      // messages queued before Accept
inline constexpr float RTT_KEEP = 0.8f;               // smoothing: share of the old rtt_ms

// SOCKS front.
inline constexpr std::size_t FLOW_LIMIT = 4096;       // flow entries per relay session
inline constexpr auto FLOW_IDLE = 300s;               // entries this old may be swept
inline constexpr std::size_t SOCKS_CONTROL_BUFFER = 64;
inline constexpr std::size_t ASSOCIATION_BUFFER = 65536;

}  // namespace mpath::client
