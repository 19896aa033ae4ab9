// The multipath client as the launcher uses it: start it with the relay table, the login token
// and a fresh SOCKS password; read relay_stats() and relay_alive(); end it with shutdown().
//
//   auto client = co_await mpath::client::start_multipath(relays, token, socks_password);
//   if (!client) log("multipath: could not start (" + client.message() + "); ...");
//
// Error texts name addresses and system errors only, never the token or the password.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mpath/client/constants.h"
#include "mpath/client/front_stats.h"
#include "mpath/client/relay.h"
#include "mpath/client/stats.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/watch.h"

namespace mpath::client {

class MultipathClient {
 public:
  MultipathClient(RelayTable relays, platform::WatchSender<bool> shutdown_sender, std::uint16_t socks_port,
                  std::weak_ptr<void> lifetime, std::shared_ptr<const FrontCounters> front = nullptr);
  MultipathClient(MultipathClient&&) noexcept = default;
  MultipathClient& operator=(MultipathClient&&) noexcept = default;
  ~MultipathClient() = default;  // without shutdown(), the tasks end when the sender goes

  // Relay name to a copy of its statistics, each copied under its own lock.
  std::map<std::string, RelayStats> relay_stats() const;

  // False for an unknown or refused relay; true when the relay was heard from less than
  // ALIVE_WINDOW ago; otherwise `grace`.
  bool relay_alive(std::string_view name, bool grace, Instant now = Clock::now()) const;

  // Wakes every task of the client to end, then lets go of the relay table.
  void shutdown();

  std::uint16_t socks_port() const { return socks_port_; }
  // What the SOCKS front has turned away so far.
  FrontStats front_stats() const { return front_ ? front_->snapshot() : FrontStats{}; }
  const RelayTable& relays() const { return relays_; }

  // Every task of the client has ended (after shutdown, a short while later).
  bool tasks_ended() const { return lifetime_.expired(); }

 private:
  RelayTable relays_;
  std::optional<platform::WatchSender<bool>> shutdown_sender_;
  std::uint16_t socks_port_ = 0;
  std::weak_ptr<void> lifetime_;
  std::shared_ptr<const FrontCounters> front_;
};

// Binds the SOCKS listener on 127.0.0.1, builds a session with PATHS_PER_RELAY paths per relay
// and starts their tasks. The first I/O error ends the start, and whatever it had started ends
// with it. Relays must have IPv4 addresses (the paths are IPv4 sockets).
platform::Task<base::Result<MultipathClient>> start_multipath(std::map<std::string, RelayConfig> relays,
                                                              base::Bytes token, std::string socks_password);
inline platform::Task<base::Result<MultipathClient>> start_multipath(std::map<std::string, RelayConfig> relays,
                                                                     std::string token, std::string socks_password) {
  return start_multipath(std::move(relays), base::to_bytes(token), std::move(socks_password));
}

}  // namespace mpath::client
