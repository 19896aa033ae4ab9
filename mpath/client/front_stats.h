// What the local SOCKS front has turned away: counted by the front, read through the client.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace mpath::client {

// What the front has turned away.
struct FrontStats {
  std::uint64_t foreign_datagrams = 0;     // datagrams dropped for their source
  std::uint64_t foreign_connections = 0;   // connections closed at once: another user's socket
  std::uint64_t sources_unasked = 0;       // connections and datagrams turned away: too many new sources at once
  std::uint64_t handshakes_refused = 0;    // connections closed at once: too many in their handshake
  std::uint64_t handshakes_timed_out = 0;  // connections closed at the handshake deadline
  std::uint64_t associations_refused = 0;  // logins refused an association: too many at once
  std::uint64_t handshakes_now = 0;        // connections in their handshake now
  std::uint64_t associations_now = 0;      // associations open now
};

struct FrontCounters {
  std::atomic<std::uint64_t> foreign_datagrams{0};
  std::atomic<std::uint64_t> foreign_connections{0};
  std::atomic<std::uint64_t> sources_unasked{0};
  std::atomic<std::uint64_t> handshakes_refused{0};
  std::atomic<std::uint64_t> handshakes_timed_out{0};
  std::atomic<std::uint64_t> associations_refused{0};
  std::atomic<bool> handshake_limit_told{false};
  std::atomic<bool> association_limit_told{false};
  std::atomic<bool> unasked_told{false};
  std::atomic<std::size_t> handshakes{0};
  std::atomic<std::size_t> associations{0};

  FrontStats snapshot() const;
};

}  // namespace mpath::client
