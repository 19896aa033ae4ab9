// One relay as the client knows it: where it listens, its static key and its statistics.
// Shared by the client handle, the relay's session and the readers of the statistics; the
// statistics are the one part that changes, behind a lock of their own, because the launcher
// reads them from its threads while the session's loop writes them.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "mpath/client/stats.h"
#include "mpath/proto/crypto.h"

namespace mpath::client {

// One relay of the table the launcher hands over.
struct RelayConfig {
  boost::asio::ip::udp::endpoint addr;  // the relay's UDP endpoint (port RELAY_UDP_PORT)
  proto::PublicKey server_key;          // the relay's static P-256 key
};

struct RelayRecord {
  boost::asio::ip::udp::endpoint addr;
  proto::PublicKey server_key;

  mutable std::mutex stats_mutex;
  RelayStats stats;

  RelayStats stats_copy() const {
    std::lock_guard lock(stats_mutex);
    return stats;
  }
};

using RelayTable = std::map<std::string, std::shared_ptr<RelayRecord>>;

RelayTable build_relay_table(const std::map<std::string, RelayConfig>& relays);

}  // namespace mpath::client
