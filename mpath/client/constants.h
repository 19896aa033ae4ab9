// Constants of the multipath client, in one place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace mpath::client {

// UDP port of every relay's multipath endpoint.
inline constexpr std::uint16_t RELAY_UDP_PORT = 30000;

// Sessions and paths.
inline constexpr std::size_t PATHS_PER_RELAY = 3;
inline constexpr auto SESSION_TICK = std::chrono::milliseconds(250);   // session_task period
inline constexpr auto HELLO_RETRY = std::chrono::milliseconds(400);    // least time between hellos while handshaking
inline constexpr auto PING_INTERVAL = std::chrono::seconds(1);         // least time between Pings on one path
inline constexpr auto PATH_DEAD_AFTER = std::chrono::seconds(3);       // a path this old and this long silent is dead
inline constexpr auto SESSION_SILENCE_RESET = std::chrono::seconds(8); // an established session this long silent restarts
inline constexpr auto REFUSE_BACKOFF = std::chrono::seconds(30);       // wait after a Refuse before a new session
inline constexpr auto ALIVE_WINDOW = std::chrono::seconds(4);          // relay_alive: age limit of the last reception

// Receive and send.
inline constexpr std::size_t RECEIVE_BUFFER = 65536;                   // the largest datagram a path receives
inline constexpr std::size_t PENDING_LIMIT = 64;                       // messages queued before Accept
inline constexpr float RTT_KEEP = 0.8f;                                // smoothing: share of the old rtt_ms
inline constexpr float RTT_NEW = 0.2f;                                 // smoothing: share of the new sample

// Datagrams moved by one recvmmsg or sendmmsg on a session's sockets: the batch a wake-up
// drains before it sends.
inline constexpr std::size_t DATAGRAM_BATCH = 32;

// Socket buffers. A game sends in bursts, and a burst that comes faster than one wake-up
// drains a socket must wait in its buffer: the kernel's default (212,992 bytes) holds about 175
// datagrams of 200 bytes, and on a path socket less, as the three paths fill together. Every
// path socket, every SOCKS association socket and the relay stand-in's socket (which receives
// each datagram once per path) is sized for a burst of this many full datagrams, in each
// direction.
inline constexpr std::size_t BURST_DATAGRAMS = 256;
// A full game datagram: an Ethernet frame's worth. The kernel doubles the bytes asked for and
// keeps the other half for its bookkeeping of each datagram (under 1 KiB for a full one).
inline constexpr std::size_t FULL_DATAGRAM = 1500;

// SOCKS front.
inline constexpr std::size_t FLOW_LIMIT = 4096;                        // flow entries per relay session
inline constexpr auto FLOW_IDLE = std::chrono::seconds(300);           // entries this old may be swept
inline constexpr std::size_t SOCKS_CONTROL_BUFFER = 64;
inline constexpr std::size_t ASSOCIATION_BUFFER = 65536;
// A local client has this long from connecting to its association being granted.
inline constexpr auto SOCKS_HANDSHAKE_TIMEOUT = std::chrono::seconds(3);
// Connections still in their handshake, and associations, at once; more are refused. Each
// association holds two descriptors, so both together stay well inside the usual 1,024.
inline constexpr std::size_t SOCKS_HANDSHAKE_LIMIT = 64;
inline constexpr std::size_t SOCKS_ASSOCIATION_LIMIT = 256;
// Questions to the kernel about who owns a new local source (a few microseconds each): at most
// this many a second, and this many at once, for the accept loop, for each session's loop and
// for each association of it. A flood of fresh ports at one association spends that
// association's share, not its session's; beyond the bounds new sources are turned away unasked.
inline constexpr double ACCEPT_QUESTIONS_PER_SECOND = 2048;
inline constexpr double ACCEPT_QUESTIONS_BURST = 2048;
inline constexpr double SESSION_QUESTIONS_PER_SECOND = 1024;
inline constexpr double SESSION_QUESTIONS_BURST = 256;
inline constexpr double ASSOCIATION_QUESTIONS_PER_SECOND = 64;
inline constexpr double ASSOCIATION_QUESTIONS_BURST = 16;

}  // namespace mpath::client
