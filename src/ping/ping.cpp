#include "src/ping/ping.h"

#include "src/constants.h"

namespace tarnwick {

std::optional<platform::net::Ipv4> relay_echo_address(std::string_view server) {
  return platform::net::parse_ipv4(server);
}

platform::Task<RelayPingTable> ping_relays(std::shared_ptr<platform::net::Icmp> icmp,
                                           std::map<std::string, std::string> relays) {
  RelayPingTable table;
  for (const auto& [tag, server] : relays) {
    std::optional<std::uint64_t> rtt;
    if (auto address = relay_echo_address(server)) rtt = co_await icmp_ping(icmp, *address, ICMP_TIMEOUT);
    table[tag] = rtt;
  }
  co_return table;
}

}  // namespace tarnwick
