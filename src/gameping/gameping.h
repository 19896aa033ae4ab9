// Game latency probes: which game servers the games talk to (read from sing-box's open
// connections), and how fast each is reached straight (ICMP echo) and through every relay (the
// relay's "/ping" endpoint plus this pass's round trip to that relay).
//
// Nothing here reports an error: a failure is an absent value or an empty map.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "platform/net/icmp.h"
#include "platform/net/ipv4.h"
#include "platform/runtime/runtime.h"
#include "src/runtime/digest.h"

namespace tarnwick {

// One game's figures of a pass: straight, through its own relay, and through every relay.
struct GamePing {
  std::optional<std::uint64_t> without;
  std::optional<std::uint64_t> with;
  std::map<std::string, std::optional<std::uint64_t>> regions;
  // The relay the game's traffic uses (for the report; the page is not sent it).
  std::string relay;
};

// Relay tag to this pass's echo round trip in whole milliseconds (absent: no answer, or a
// relay that cannot be pinged).
using RelayPingTable = std::map<std::string, std::optional<std::uint64_t>>;

// The connection `scan_connections` keeps for one game.
struct GameTarget {
  std::string relay;       // a key of the digest's `relays`
  platform::net::Ipv4 ip;  // the game server
  std::uint64_t bytes = 0;  // upload + download; only chooses between connections

  bool operator==(const GameTarget&) const = default;
};

// Destinations that are never a game server on the internet: 0.0.0.0, multicast and above,
// and the private, loopback, link-local, shared (carrier NAT) and first documentation ranges.
bool is_excluded_destination(platform::net::Ipv4 ip);

// The game servers in a "/connections" answer: per game, its connection with the most
// traffic (the earliest on a tie). Elements that do not name a game, a relay and a public IPv4
// destination are skipped.
std::map<std::string, GameTarget> game_targets(const base::Json& connections, const ProfileDigest& snapshot);

// GET <controller>/connections with the secret, then game_targets; empty on any failure.
platform::Task<std::map<std::string, GameTarget>> scan_connections(ProfileDigest snapshot, std::string secret);

// One echo of ECHO_PAYLOAD bytes on the blocking pool; absent when it got no answer or the job
// failed.
platform::Task<std::optional<std::uint64_t>> icmp_ping(std::shared_ptr<platform::net::Icmp> icmp,
                                                       platform::net::Ipv4 ip, std::chrono::milliseconds timeout);

// `count` echoes one after the other, all of them sent whatever the early ones gave; the
// smallest round trip, absent when none answered.
platform::Task<std::optional<std::uint64_t>> icmp_best_of(std::shared_ptr<platform::net::Icmp> icmp,
                                                          platform::net::Ipv4 ip, int count,
                                                          std::chrono::milliseconds timeout);

// GET "http://<address>/ping?ip=<ip>": the answer's "ms" (a non-negative integer) plus the
// relay ping table's value for `tag`; absent unless both are there.
platform::Task<std::pair<std::string, std::optional<std::uint64_t>>> relay_http_ping(std::string address,
                                                                                   std::string tag,
                                                                                   platform::net::Ipv4 ip,
                                                                                   RelayPingTable table);

// One game: the echo series beside a relay probe for every entry of `ping_addresses`, all at
// once. "with" is the figure of the game's own relay.
platform::Task<GamePing> ping_games(std::shared_ptr<platform::net::Icmp> icmp, std::string game, std::string relay,
                                    platform::net::Ipv4 ip, ProfileDigest snapshot, RelayPingTable table);

// scan_connections, then ping_games for every game found, all at once. Empty, without any
// probe, when no game was found.
platform::Task<std::map<std::string, GamePing>> measure_games(std::shared_ptr<platform::net::Icmp> icmp,
                                                              ProfileDigest snapshot, RelayPingTable table,
                                                              std::string secret);

}  // namespace tarnwick
